// Prototypes built by hand, for tests that need exact bytecode, constants and type blobs.
#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/IrData.h"

#include "lobject.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

inline uint32_t insnABC(VornOpcode op, int a, int b, int c)
{
    return uint32_t(op) | uint32_t(a & 0xff) << 8 | uint32_t(b & 0xff) << 16 | uint32_t(c & 0xff) << 24;
}

inline uint32_t insnAD(VornOpcode op, int a, int d)
{
    return uint32_t(op) | uint32_t(a & 0xff) << 8 | uint32_t(uint16_t(d)) << 16;
}

// What the builder's scan gives: one byte per instruction, set where a block starts.
inline std::vector<uint8_t> jumpTargetsAt(size_t size, const std::vector<int>& starts)
{
    std::vector<uint8_t> jumpTargets(size);
    for (int start : starts)
        jumpTargets[start] = 1;
    return jumpTargets;
}

// A prototype whose code, constants and type blob live in the fixture.
struct ProtoFixture
{
    Proto proto{};
    std::vector<uint32_t> code;
    std::vector<lua_TValue> constants;
    std::vector<uint8_t> typeinfo;
    std::vector<std::unique_ptr<uint64_t[]>> strings;

    ProtoFixture()
    {
        proto.maxstacksize = 16;
    }

    TString* string(const std::string& text)
    {
        size_t words = (sizestring(text.size()) + 7) / 8;
        strings.emplace_back(new uint64_t[words]());
        TString* ts = reinterpret_cast<TString*>(strings.back().get());
        ts->tt = LUA_TSTRING;
        ts->len = unsigned(text.size());
        memcpy(ts->data, text.data(), text.size());
        return ts;
    }

    void constant(int tag)
    {
        lua_TValue value{};
        value.tt = tag;
        constants.push_back(value);
    }

    void stringConstant(const std::string& text)
    {
        lua_TValue value{};
        value.tt = LUA_TSTRING;
        value.value.gc = reinterpret_cast<GCObject*>(string(text));
        constants.push_back(value);
    }

    // Points the prototype at the fixture's vectors; call again after changing them.
    Proto* get()
    {
        proto.code = code.data();
        proto.sizecode = int(code.size());
        proto.k = constants.data();
        proto.sizek = int(constants.size());
        proto.typeinfo = typeinfo.empty() ? nullptr : typeinfo.data();
        proto.sizetypeinfo = int(typeinfo.size());
        return &proto;
    }
};

} // namespace CodeGen
} // namespace Vorn
