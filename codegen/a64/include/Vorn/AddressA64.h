// Arm64 memory operands of loads and stores.
#pragma once

#include "Vorn/RegisterA64.h"

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

enum class AddressKindA64 : uint8_t
{
    reg, // base plus offset register
    imm, // base plus signed byte offset
    pre, // base plus offset, written back to base before the access
    post, // access at base, then base plus offset written back
};

struct AddressA64
{
    // Pre- and post-indexed offsets must lie within -256..255.
    AddressA64(RegisterA64 baseReg, int off = 0, AddressKindA64 addressKind = AddressKindA64::imm)
        : kind(addressKind)
        , base(baseReg)
        , offset(xzr)
        , data(off)
    {
    }

    AddressA64(RegisterA64 baseReg, RegisterA64 offsetReg)
        : kind(AddressKindA64::reg)
        , base(baseReg)
        , offset(offsetReg)
        , data(0)
    {
    }

    AddressKindA64 kind;
    RegisterA64 base;
    RegisterA64 offset;
    int32_t data;
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
