// Records that the backends and the compile driver own but the IR already carries. They live at
// the bottom of the code generator, so every layer above sees the one definition.
#pragma once

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

// A branch target of the assemblers: its id and, once bound, its location in the code.
struct Label
{
    uint32_t id = 0;
    uint32_t location = ~0u;
};

// The operator kind that the host's userdata hooks receive.
enum class HostMetamethod
{
    Add,
    Sub,
    Mul,
    Div,
    Idiv,
    Mod,
    Pow,
    Unm,
    Eq,
    Lt,
    Le,
    Len,
    Concat,
};

} // namespace CodeGen
} // namespace Vorn
