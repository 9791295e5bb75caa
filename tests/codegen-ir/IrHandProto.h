#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrDump.h"

#include "lobject.h"

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

inline uint32_t abc(VornOpcode op, int a, int b, int c)
{
    return uint32_t(op) | uint32_t(a) << 8 | uint32_t(b) << 16 | uint32_t(c) << 24;
}

inline uint32_t ad(VornOpcode op, int a, int d)
{
    return uint32_t(op) | uint32_t(a) << 8 | uint32_t(uint16_t(d)) << 16;
}

// A prototype made by hand around the given code, with one integer constant and one child
// function without upvalues; nothing else is set.
struct HandProto
{
    explicit HandProto(std::vector<uint32_t> words)
        : code(std::move(words))
    {
        constant.value.l = -5;
        constant.tt = LUA_TINTEGER;

        proto.code = code.data();
        proto.sizecode = int(code.size());
        proto.k = &constant;
        proto.sizek = 1;
        proto.p = children;
        proto.sizep = 1;
        proto.maxstacksize = 8;
    }

    std::string listing()
    {
        HostIrHooks hooks;
        IrBuilder build(hooks);
        build.buildFunctionIr(&proto);
        build.function.proto = nullptr; // the hand-made constants have no text of their own
        return toString(build.function, IncludeUseInfo::No);
    }

    std::vector<uint32_t> code;
    lua_TValue constant{};
    Proto child{};
    Proto* children[1] = {&child};
    Proto proto{};
};

} // namespace CodeGen
} // namespace Vorn
