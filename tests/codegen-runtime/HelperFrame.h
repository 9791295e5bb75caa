// Runtime helpers run the way native code runs them: on a frame that callProlog pushed for a
// compiled function, from inside a C function that lua_pcall runs, so a raised error comes back as
// a status with its message. The interpreter running the same function on the same arguments is
// the oracle.
#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/Compiler.h"
#include "Vorn/RuntimeHelpers.h"

#include "ldo.h"
#include "lobject.h"
#include "lstate.h"
#include "lua.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Vorn
{
namespace CodeGen
{

// The running frame of the compiled function, as a helper sees it.
struct HelperFrame
{
    lua_State* L;
    Proto* proto;
    bool returned = false;

    lua_TValue* reg(int index) const
    {
        return L->base + index;
    }

    // The nth instruction (from 0) with this opcode.
    const uint32_t* find(VornOpcode op, int nth = 0) const
    {
        for (int pc = 0; pc < proto->sizecode; pc += getOpLength(VornOpcode(INSN_OP(proto->code[pc]))))
            if (INSN_OP(proto->code[pc]) == op && nth-- == 0)
                return proto->code + pc;
        ADD_FAILURE() << "no instruction " << int(op);
        return proto->code;
    }

    int pcOf(const uint32_t* insn) const
    {
        return int(insn - proto->code);
    }

    // Runs the frame of a Lua function that a call helper pushed, until it returns here.
    void runCallee()
    {
        L->ci->flags |= LUA_CALLINFO_RETURN;
        vorn_execute(L);
    }

    // Returns n values from first as a C function does, through callEpilogC.
    void ret(const lua_TValue* first, int n)
    {
        L->top = const_cast<lua_TValue*>(first) + n;
        callEpilogC(L, LUA_MULTRET, n);
        returned = true;
    }

    // Returns what the function's first RETURN instruction names.
    void returnAsCompiled()
    {
        uint32_t insn = *find(VOP_RETURN);
        ret(reg(INSN_A(insn)), INSN_B(insn) - 1);
    }
};

using PushArguments = std::function<void(lua_State*)>;
using FrameBody = std::function<void(HelperFrame&)>;

class HelperState
{
public:
    // The chunk returns the function that the helpers run on.
    explicit HelperState(const std::string& source)
        : L(luaL_newstate())
    {
        luaL_openlibs(L);
        run(source);
        function = lua_ref(L, -1);
        lua_pop(L, 1);
    }

    ~HelperState()
    {
        lua_close(L);
    }

    HelperState(const HelperState&) = delete;
    HelperState& operator=(const HelperState&) = delete;

    // Pushes the value of an expression.
    void push(const std::string& expression)
    {
        run("return " + expression);
    }

    // The function's results as text, or "error: " and the message.
    std::string interpret(const PushArguments& pushArgs = nullptr)
    {
        int top = lua_gettop(L);
        lua_getref(L, function);
        if (pushArgs)
            pushArgs(L);
        int status = lua_pcall(L, lua_gettop(L) - top - 1, LUA_MULTRET, 0);
        return results(status, top);
    }

    // Runs body on a frame that callProlog pushed for the function with these arguments; the frame
    // returns what body returned through HelperFrame::ret, or nothing.
    std::string runInFrame(const PushArguments& pushArgs, const FrameBody& body)
    {
        int top = lua_gettop(L);
        Run run = {&pushArgs, &body};
        lua_pushcfunction(L, runFrame, "runFrame");
        lua_pushlightuserdata(L, &run);
        lua_getref(L, function);
        int status = lua_pcall(L, 2, LUA_MULTRET, 0);
        return results(status, top);
    }

    lua_State* L;
    int function = 0;

private:
    // Runs a chunk, leaving its first result.
    void run(const std::string& chunk)
    {
        std::string blob = compile(chunk);
        ASSERT_EQ(vorn_load(L, "=test", blob.data(), blob.size(), 0), 0) << chunk;
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    }

    struct Run
    {
        const PushArguments* pushArgs;
        const FrameBody* body;
    };

    static int runFrame(lua_State* L)
    {
        const Run& run = *static_cast<const Run*>(lua_touserdata(L, 1));
        int callee = lua_gettop(L);
        if (*run.pushArgs)
            (*run.pushArgs)(L);
        Closure* cl = callProlog(L, L->base + callee - 1, L->top, LUA_MULTRET);
        // The frame as native code finds it on entry: missing parameters nil, the top past the
        // registers, or past the arguments of a vararg function.
        luaD_enterluaframe(L, L->ci, cl);
        L->ci->flags = 0;

        HelperFrame frame = {L, cl->l.p};
        (*run.body)(frame);
        if (!frame.returned)
            frame.ret(L->top, 0);
        return lua_gettop(L) - callee + 1;
    }

    std::string results(int status, int top)
    {
        std::string text = status == 0 ? "" : "error: ";
        for (int i = top + 1; i <= lua_gettop(L); ++i)
        {
            if (i > top + 1)
                text += " ";
            text += luaL_tolstring(L, i, nullptr);
            lua_pop(L, 1);
        }
        lua_settop(L, top);
        return text;
    }
};

} // namespace CodeGen
} // namespace Vorn
