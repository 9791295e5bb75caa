/*
 * Checks the helpers that perform single bytecode instructions for native code. Most take the
 * instruction, the current base and the constants, and return the instruction to go on with, so
 * the tests check that address as well as the values left in registers. Some tests run one chosen
 * instruction on a prepared frame; others run a whole small function through runThroughHelpers, a
 * dispatch loop built on the helpers. A helper may move the stack, so the base is read again from
 * L->base for each call. In most tests the interpreter, given the same function and arguments,
 * supplies the expected result.
 */
#include "HelperFrame.h"

#include "../common/ScopedFlag.h"

#include "ltable.h"

#include <string.h>

#include <string>

using namespace Vorn;
using namespace Vorn::CodeGen;

// The userdata test switches this flag per case to choose between host getters and __index.
VORN_FASTFLAG(VornDirectFieldGet)

namespace
{

// The numbers from 1 up until the free stack above them is the given room; count tells how many.
PushArguments argumentsLeavingRoom(int room, int& count)
{
    return [room, &count](lua_State* L) {
        // Asks for the space up front, so that the loop fills a stack that already has it and the
        // free room shrinks by one slot per push.
        lua_checkstack(L, 80);
        // At least one number is pushed whatever the room, so the fixed parameter always has a
        // value.
        for (count = 0; count == 0 || L->stack_last - L->top > room;)
            lua_pushnumber(L, ++count);
    };
}

// Reads count when the arguments are pushed, not when this is called, so it can replay the number
// of arguments that argumentsLeavingRoom settled on. The referenced int must outlive the returned
// function.
PushArguments numbersUpTo(const int& count)
{
    return [&count](lua_State* L) {
        for (int i = 1; i <= count; ++i)
            lua_pushnumber(L, i);
    };
}

} // namespace

TEST(RuntimeInstructionHelpers, VarargsCopiedAfterTheStackGrewComeFromTheNewStack)
{
    HelperState state("return function(a, ...) local b = a return ... end");
    // The rooms below depend on how many registers the compiler gave the function, so that number
    // is read from its closure.
    lua_getref(state.L, state.function);
    int stacksize = clvalue(state.L->top - 1)->stacksize;
    lua_pop(state.L, 1);

    const struct
    {
        const char* what;
        int room;
    } cases[] = {
        // Just room enough for the frame: moving the fixed parameter up needs more.
        {"growth before moving the fixed parameters", stacksize + 1},
        // The move fits, the copy of the extra arguments does not.
        {"growth before copying the extra arguments", stacksize + 4},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        int count = 0;
        int grown = 0;
        std::string result = state.runInFrame(argumentsLeavingRoom(c.room, count), [&](HelperFrame& f) {
            lua_State* L = f.L;
            // The size of the whole stack; it hides the outer stacksize, which is the function's
            // register count.
            int stacksize = L->stacksize;
            const uint32_t* prep = f.find(VOP_PREPVARARGS);
            // Moves the fixed parameter above the extra arguments and sets a new base there, so
            // registers have to be addressed from L->base afterwards.
            EXPECT_EQ(executePREPVARARGS(L, prep, L->base, f.proto->k), prep + 1);
            grown += L->stacksize != stacksize;
            EXPECT_EQ(nvalue(L->base), 1);

            stacksize = L->stacksize;
            const uint32_t* getvarargs = f.find(VOP_GETVARARGS);
            // This helper takes the position after its instruction, whereas executePREPVARARGS
            // takes the instruction itself.
            executeGETVARARGSMultRet(L, getvarargs + 1, L->base, INSN_A(*getvarargs));
            grown += L->stacksize != stacksize;
            // The copy leaves the top after the last value, so the distance from register A is the
            // number of values to return.
            f.ret(L->base + INSN_A(*getvarargs), int(L->top - (L->base + INSN_A(*getvarargs))));
        });

        // Exactly one of the two steps has to reallocate the stack; otherwise the case no longer
        // tests the growth it is named for.
        EXPECT_EQ(grown, 1);
        EXPECT_GT(count, 10);
        EXPECT_EQ(result, state.interpret(numbersUpTo(count)));
        // The 1 went to the fixed parameter, so the extra arguments start at 2. A copy from the
        // old stack would show up as other values.
        EXPECT_EQ(result.substr(0, 6), "2 3 4 ");
    }
}

TEST(RuntimeInstructionHelpers, AFixedCountOfVarargsIsPaddedWithNil)
{
    HelperState state("return function(...) local a, b, c = ... return a, b, c end");
    const struct
    {
        int count;
        const char* results;
    } cases[] = {
        {0, "nil nil nil"},
        {1, "1 nil nil"},
        {3, "1 2 3"},
        {5, "1 2 3"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.count);
        PushArguments arguments = [&](lua_State* L) {
            for (int i = 1; i <= c.count; ++i)
                lua_pushnumber(L, i);
        };
        std::string result = state.runInFrame(arguments, [&](HelperFrame& f) {
            // Has to run first: it sets up the base from which the next helper finds the extra
            // arguments.
            executePREPVARARGS(f.L, f.find(VOP_PREPVARARGS), f.L->base, f.proto->k);
            const uint32_t* getvarargs = f.find(VOP_GETVARARGS);
            int a = INSN_A(*getvarargs);
            // Fills the targets with 99, so that a nil the helper fails to write shows up in the
            // result.
            for (int i = 0; i < 3; ++i)
                setnvalue(f.reg(a + i), 99);
            // Operand B holds the wanted count plus one: three locals give 4 - 1 = 3. With five
            // arguments the last two are dropped, with one the other two locals become nil.
            executeGETVARARGSConst(f.L, f.L->base, a, INSN_B(*getvarargs) - 1);
            f.returnAsCompiled();
        });

        EXPECT_EQ(result, c.results);
        EXPECT_EQ(result, state.interpret(arguments));
    }
}

TEST(RuntimeInstructionHelpers, VectorComponentsAreReadByOneLetterInEitherCase)
{
    const struct
    {
        const char* source;
        const char* results;
    } cases[] = {
        {"return function(v) return v.X, v.y, v.Z end", "1 2 3"},
        {"return function(v) return v.x, v.Y, v.z end", "1 2 3"},
        {"return function(v)\n return v.w end", "error: test:2: attempt to index vector with 'w'"},
        {"return function(v)\n return v.xy end", "error: test:2: attempt to index vector with 'xy'"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source);
        HelperState state(c.source);
        PushArguments vector = [](lua_State* L) { lua_pushvector(L, 1, 2, 3); };
        std::string result = state.runInFrame(vector, [&](HelperFrame& f) {
            // B is the number of returned values plus one, which here also gives the number of
            // field reads: three in the first two sources, one in the failing ones.
            uint32_t ret = *f.find(VOP_RETURN);
            for (int i = 0; i < int(INSN_B(ret)) - 1; ++i)
            {
                const uint32_t* get = f.find(VOP_GETTABLEKS, i);
                // The instruction takes two words, the second holding the index of the key
                // constant. In the failing cases the error leaves the frame here, and runInFrame
                // returns its message.
                EXPECT_EQ(executeGETTABLEKS(f.L, get, f.L->base, f.proto->k), get + 2);
            }
            f.returnAsCompiled();
        });

        std::string expected = state.interpret(vector);
        EXPECT_EQ(expected, c.results);
        EXPECT_EQ(result, expected);
    }
}

TEST(RuntimeInstructionHelpers, ASharedClosureIsReusedWhileItCapturesTheSameValues)
{
    const char* const source = "local t = {} return function() return function() return t end end";
    const struct
    {
        const char* what;
        const char* change; // applied to the running function before its second closure
        bool reused;
    } cases[] = {
        {"same captures and environment", nullptr, true},
        {"another captured value", "upvalue", false},
        {"another environment", "environment", false},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HelperState state(source);
        // Runs where arguments are pushed, with the function about to run on top of the stack.
        // Both setters pop the new table, so the function still gets no arguments.
        PushArguments change = [&](lua_State* L) {
            if (!c.change)
                return;
            lua_newtable(L);
            if (std::string(c.change) == "upvalue")
                lua_setupvalue(L, -2, 1);
            else
                lua_setfenv(L, -2);
        };

        Closure* firstClosure = nullptr;
        // Both runs use the same state, and so the same prototype, whose constant holds the shared
        // closure between them.
        for (int run = 0; run < 2; ++run)
            state.runInFrame(run == 0 ? nullptr : change, [&](HelperFrame& f) {
                const uint32_t* dup = f.find(VOP_DUPCLOSURE);
                Closure* shared = clvalue(f.proto->k + INSN_D(*dup));
                lua_TValue* ra = f.reg(INSN_A(*dup));
                // One capture instruction per upvalue follows DUPCLOSURE, and the helper consumes
                // those too: with one upvalue it goes on at dup + 2.
                EXPECT_EQ(executeDUPCLOSURE(f.L, dup, f.L->base, f.proto->k), dup + 1 + shared->nupvalues);

                Closure* made = clvalue(ra);
                EXPECT_EQ(made->preload, 0);
                EXPECT_EQ(made->env, clvalue(f.L->ci->func)->env);
                // Reused or new, the closure must hold the value that the running function
                // captures now. A stale closure would fail here in the case with another captured
                // value.
                EXPECT_TRUE(luaO_rawequalObj(&made->l.uprefs[0], &clvalue(f.L->ci->func)->l.uprefs[0]));
                if (run == 0)
                {
                    // The first run hands out the closure stored in the constants instead of
                    // making a copy.
                    EXPECT_EQ(made, shared);
                    firstClosure = made;
                }
                else
                    EXPECT_EQ(made == firstClosure, c.reused);
            });

        // The interpreter on the same changes.
        HelperState interpreted(source);
        lua_State* L = interpreted.L;
        lua_getref(L, interpreted.function);
        lua_call(L, 0, 1);
        lua_getref(L, interpreted.function);
        // Changes the function after its first closure was made; that closure stays below it on
        // the stack for the comparison.
        change(L);
        lua_call(L, 0, 1);
        EXPECT_EQ(lua_rawequal(L, -1, -2) != 0, c.reused);
        lua_pop(L, 2);
    }
}

namespace
{

// A call as native code makes it through the fallback: a C function has run when it returns, a
// Lua function is run by the interpreter on the frame it got.
void callThroughFallback(HelperFrame& f, uint32_t insn)
{
    lua_State* L = f.L;
    lua_TValue* ra = f.reg(INSN_A(insn));
    // B counts the function and its arguments, so f(1) has B = 2 and its arguments end at ra + 2.
    // B = 0 means that they run up to the top, which an instruction with an open number of results
    // has set.
    lua_TValue* argtop = INSN_B(insn) ? ra + INSN_B(insn) : L->top;
    // C is the wanted count plus one, so C = 0 becomes -1, which is LUA_MULTRET.
    Closure* cl = callFallback(L, ra, argtop, int(INSN_C(insn)) - 1);
    ASSERT_NE(cl, callYielded());
    if (cl)
        f.runCallee();
}

// Runs a function through the helpers, as native code would with no inline fast paths; only the
// loads of constants and moves are done here, as native code always does them.
void runThroughHelpers(HelperFrame& f)
{
    lua_State* L = f.L;
    // The constants belong to the prototype and not to the stack, so this pointer stays good when
    // the stack moves.
    lua_TValue* k = f.proto->k;
    for (const uint32_t* pc = f.proto->code;;)
    {
        // Each helper gets the base as it is now: the one before may have moved the stack.
        switch (INSN_OP(*pc))
        {
        case VOP_LOADN:
            setnvalue(f.reg(INSN_A(*pc)), INSN_D(*pc));
            pc += 1;
            break;
        case VOP_LOADK:
            setobj(f.reg(INSN_A(*pc)), k + INSN_D(*pc));
            pc += 1;
            break;
        case VOP_MOVE:
            setobj(f.reg(INSN_A(*pc)), f.reg(INSN_B(*pc)));
            pc += 1;
            break;
        case VOP_GETGLOBAL:
            pc = executeGETGLOBAL(L, pc, L->base, k);
            break;
        case VOP_SETGLOBAL:
            pc = executeSETGLOBAL(L, pc, L->base, k);
            break;
        case VOP_GETTABLEKS:
            pc = executeGETTABLEKS(L, pc, L->base, k);
            break;
        case VOP_SETTABLEKS:
            pc = executeSETTABLEKS(L, pc, L->base, k);
            break;
        case VOP_NAMECALL:
            pc = executeNAMECALL(L, pc, L->base, k);
            break;
        case VOP_GETIMPORT:
            // Returns no next instruction, so the loop itself steps over the instruction and the
            // import id in its second word.
            getImport(L, f.reg(INSN_A(*pc)), pc[1], unsigned(f.pcOf(pc)));
            pc += 2;
            break;
        case VOP_CALL:
            // callFallback is not given the position, so it is stored beforehand; errors raised by
            // the call take their line from it.
            L->ci->savedpc = pc + 1;
            callThroughFallback(f, *pc);
            pc += 1;
            break;
        case VOP_RETURN:
            // B = 0 returns everything up to the top, as after a call in return position such as
            // return t:get(3), whose result count is not known when compiling.
            f.ret(f.reg(INSN_A(*pc)), INSN_B(*pc) ? int(INSN_B(*pc)) - 1 : int(L->top - f.reg(INSN_A(*pc))));
            return;
        default:
            // Also leaves the function, without which the loop would stay on this instruction
            // forever.
            FAIL() << "no helper performs opcode " << INSN_OP(*pc);
        }
    }
}

} // namespace

TEST(RuntimeInstructionHelpers, KeyedAccessesGlobalsAndMethodCallsDoWhatTheInterpreterDoes)
{
    // The sources cover raw access, metamethods and errors. In the __newindex case, for example,
    // storing 2 runs the function, which writes 2 * 10 with rawset, so the read gives 20.
    const struct
    {
        const char* source;
        const char* argument;
        const char* results;
    } cases[] = {
        {"return function(t) g = t.a return g end", "{a = 5}", "5"},
        {"return function(t) t.x = 1 return t.x, t.y end", "setmetatable({}, {__index = {y = 7}})", "1 7"},
        {"return function(t) t.x = 2 return t.x end", "setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v * 10) end})", "20"},
        {"return function(t)\n t.x = 1 end", "table.freeze({})", "error: test:2: attempt to modify a readonly table"},
        {"return function(t)\n return t.x end", "5", "error: test:2: attempt to index number with 'x'"},
        {"return function(s) return s:upper() end", "'abc'", "ABC"},
        {"return function(t) return t:get(3) end", "{get = function(self, n) return n * 2 end}", "6"},
        {"return function(t) return t:m() end", "setmetatable({}, {__index = {m = function() return 'inherited' end}})", "inherited"},
        {"return function(s)\n return s:nosuch() end", "'abc'", "error: test:2: attempt to call missing method 'nosuch' of string"},
        {"return function(t)\n return t:nosuch() end", "{}", "error: test:2: attempt to call missing method 'nosuch' of table"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source);
        HelperState state(c.source);
        // The push works on the thread that runs the frame, so the value lands as the next
        // argument. The expression is evaluated anew for each run, so the interpreter does not see
        // a table that the helpers have already changed.
        PushArguments argument = [&](lua_State*) { state.push(c.argument); };
        std::string result = state.runInFrame(argument, runThroughHelpers);
        std::string expected = state.interpret(argument);
        EXPECT_EQ(expected, c.results);
        EXPECT_EQ(result, expected);
    }
}

TEST(RuntimeInstructionHelpers, ListStoresGrowTheArrayAndNeedATable)
{
    HelperState state("return function(a, b, c) local t = {a, b, c} return t end");
    state.runInFrame(
        [&](lua_State* L) {
            lua_pushnumber(L, 1);
            lua_pushnumber(L, 2);
            lua_pushnumber(L, 3);
            lua_newtable(L);
        },
        [&](HelperFrame& f) {
            const uint32_t* setlist = f.find(VOP_SETLIST);
            lua_TValue* target = f.reg(INSN_A(*setlist));
            // A copy outside the frame, because register 3 may be the target or one of the element
            // registers that are written next.
            lua_TValue table = *f.reg(3);
            for (int i = 0; i < 3; ++i)
                setobj(f.reg(INSN_B(*setlist) + i), f.reg(i));

            // A target that is not a table makes the helper return null instead of the next
            // instruction.
            setnvalue(target, 0);
            EXPECT_EQ(executeSETLIST(f.L, setlist, f.L->base, f.proto->k), nullptr);

            setobj(target, &table);
            EXPECT_EQ(executeSETLIST(f.L, setlist, f.L->base, f.proto->k), setlist + 2);
            LuaTable* h = hvalue(f.reg(INSN_A(*setlist)));
            // The table was created empty, so an array of three shows that the helper made room
            // for the elements itself.
            ASSERT_EQ(h->sizearray, 3);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(nvalue(&h->array[i]), i + 1);
        });
}

TEST(RuntimeInstructionHelpers, KeyedAccessesLeaveTheNodeTheyFoundAsTheInstructionsGuess)
{
    const struct
    {
        const char* source;
        VornOpcode op;
    } cases[] = {
        {"return function(t) return t.f end", VOP_GETTABLEKS},
        {"return function(t) t.g = 1 end", VOP_SETTABLEKS},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source);
        HelperState state(c.source);
        // The table has the key f but not g, so the read finds an existing node while the write
        // has to add one.
        state.runInFrame([&](lua_State*) { state.push("{a = 1, b = 2, c = 3, d = 4, e = 5, f = 6}"); },
            [&](HelperFrame& f) {
                const uint32_t* access = f.find(c.op);
                // A guess that cannot be right, so the helper has to look and correct it.
                uint32_t* word = const_cast<uint32_t*>(access);
                *word |= 0xffu << 24;
                // Taken before the access, since the instruction's result may go into the register
                // that holds the table.
                LuaTable* h = hvalue(f.reg(INSN_B(*access)));
                TString* key = tsvalue(f.proto->k + access[1]);
                ASSERT_EQ(c.op == VOP_GETTABLEKS ? executeGETTABLEKS(f.L, access, f.L->base, f.proto->k)
                                                 : executeSETTABLEKS(f.L, access, f.L->base, f.proto->k),
                    access + 2);
                // Looked up after the access, because g enters the table only then. The slot left
                // in operand C has to be the one where the key is found now.
                EXPECT_EQ(int(INSN_C(*access)), gval2slot(h, luaH_getstr(h, key)));
                EXPECT_NE(INSN_C(*access), 0xffu);
            });
    }
}

namespace
{

// __index of the test userdata: the key's length.
int indexByKeyLength(lua_State* L)
{
    lua_pushnumber(L, double(strlen(lua_tostring(L, 2))));
    return 1;
}

// __newindex of the test userdata: remembers the value in the registry.
int newindexIntoRegistry(lua_State* L)
{
    // The value is the last of the three arguments and so on top, where lua_setfield takes it
    // from.
    lua_setfield(L, LUA_REGISTRYINDEX, "stored");
    return 0;
}

// __namecall of the test userdata: the method's name.
int methodName(lua_State* L)
{
    lua_pushstring(L, lua_namecallatom(L, nullptr));
    return 1;
}

// Answers 9, while __index would answer 6 for "direct", so the result shows which of the two
// served the read.
void readsNine(void*, lua_TValue* out)
{
    lua_userdatadirectfield_setnumber(out, 9);
}

// A userdata of tag 5 whose metatable has C __index, __newindex and __namecall, and whose field
// "direct" has a host getter.
void pushTestUserdata(lua_State* L)
{
    lua_registeruserdatadirectfieldget(L, 5, "direct", readsNine);
    lua_newuserdatatagged(L, 8, 5);
    lua_newtable(L);
    lua_pushcfunction(L, indexByKeyLength, "index");
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, newindexIntoRegistry, "newindex");
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, methodName, "namecall");
    lua_setfield(L, -2, "__namecall");
    // Pops the metatable and leaves the userdata on top as the function's argument.
    lua_setmetatable(L, -2);
}

} // namespace

TEST(RuntimeInstructionHelpers, UserdataFieldsAndMethodsGoToHostGettersAndMetamethods)
{
    // With the flag off, u.direct gives 6, the length of its name, from __index; with it on, the
    // getter gives 9. A field without a getter, such as other, still goes to __index with the flag
    // on and gives 5.
    const struct
    {
        const char* source;
        bool directFields;
        const char* results;
        const char* stored; // what __newindex received
    } cases[] = {
        {"return function(u) return u.abc end", false, "3", ""},
        {"return function(u) return u.direct end", false, "6", ""},
        {"return function(u) return u.direct end", true, "9", ""},
        {"return function(u) return u.other end", true, "5", ""},
        {"return function(u) u.x = 'kept' end", false, "", "kept"},
        {"return function(u) return u:grow(2) end", false, "grow", ""},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source);
        // Stays in force for the whole iteration, so the helpers and the interpreter run under the
        // same setting.
        ScopedFlag<bool> directFields(FFlag::VornDirectFieldGet, c.directFields);
        HelperState state(c.source);
        std::string result = state.runInFrame(pushTestUserdata, runThroughHelpers);
        // Read before the interpreter runs, because its own __newindex call would store the same
        // value and hide a helper that stored nothing.
        lua_getfield(state.L, LUA_REGISTRYINDEX, "stored");
        std::string stored = lua_isnil(state.L, -1) ? "" : lua_tostring(state.L, -1);
        lua_pop(state.L, 1);

        EXPECT_EQ(result, c.results);
        EXPECT_EQ(result, state.interpret(pushTestUserdata));
        EXPECT_EQ(stored, c.stored);
    }
}
