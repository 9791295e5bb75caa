/*
 * Drives the loop helpers by hand inside a real Lua frame and holds their results against the
 * interpreter. Each test compiles a small Lua function, finds a loop instruction in its bytecode
 * and works on the registers from that instruction's A operand up: iterator, state and control,
 * then the loop variables. The argument for the function is pushed by a callable, so that the same
 * one can feed both runInFrame, where the helper is called directly, and interpret, which gives
 * the reference result. Raised errors come back from both as text.
 */
#include "HelperFrame.h"

#include "Vorn/StringUtils.h"

#include <string>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

// Numbers and strings as tostring shows them.
std::string text(const lua_TValue* v)
{
    // The format prints 5 as "5", the way tostring does, so the texts can be compared. A value of
    // another type becomes "?", which cannot match an element of the tables used here.
    if (ttisnumber(v))
        return format("%.14g", nvalue(v));
    if (ttisstring(v))
        return getstr(tsvalue(v));
    return "?";
}

// The whole traversal becomes one string, so comparing it checks the order as well as the
// contents. For {10, 20, y = 2} it is "1=10 2=20 y=2 ", with the trailing space.
const char* const kPairsText = R"(
return function(t)
    local s = ""
    for k, v in pairs(t) do s = s .. tostring(k) .. "=" .. tostring(v) .. " " end
    return s
end)";

} // namespace

TEST(RuntimeLoopHelpers, TableIterationVisitsWhatTheInterpreterVisits)
{
    // Positions count the array slots first and the hash nodes after them, and name the place
    // after the element just given. {1, nil, 3} gives 1 and 3 because the nil slot is passed over;
    // in {10, 20, y = 2} the node of y follows two slots and gives 3.
    const struct
    {
        const char* table;
        const char* controls; // the iteration position after each element
    } cases[] = {
        {"{x = 5}", "1"},
        {"{1, nil, 3}", "1 3"},
        {"{10, 20, y = 2}", "1 2 3"},
        {"{}", ""},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.table);
        HelperState state(kPairsText);
        PushArguments table = [&](lua_State*) { state.push(c.table); };

        std::string visited;
        std::string controls;
        state.runInFrame(table, [&](HelperFrame& f) {
            LuaTable* h = hvalue(f.reg(0));
            lua_TValue* ra = f.reg(INSN_A(*f.find(VOP_FORGLOOP)));
            int index = 0;
            while (forgLoopTableIter(f.L, h, index, ra))
            {
                // A failed ASSERT leaves just this lambda; the comparisons after runInFrame still
                // run.
                ASSERT_EQ(ra[2].tt, LUA_TLIGHTUSERDATA);
                ASSERT_EQ(ra[2].extra, 128);
                // The position is kept as the pointer value of the control register. Feeding it
                // back as the next index means that a wrong position shows up as a repeated or
                // skipped element.
                index = int(reinterpret_cast<uintptr_t>(pvalue(&ra[2])));
                visited += text(ra + 3) + "=" + text(ra + 4) + " ";
                controls += (controls.empty() ? "" : " ") + std::to_string(index);
            }
            // Nothing is left past the end either.
            EXPECT_FALSE(forgLoopTableIter(f.L, h, index, ra));
        });

        EXPECT_EQ(visited, state.interpret(table));
        EXPECT_EQ(controls, c.controls);
    }
}

TEST(RuntimeLoopHelpers, NodeIterationStartsPastTheArrayPart)
{
    HelperState state(kPairsText);
    state.runInFrame([&](lua_State*) { state.push("{10, 20, y = 2}"); },
        [&](HelperFrame& f) {
            lua_TValue* ra = f.reg(INSN_A(*f.find(VOP_FORGLOOP)));
            // Index 2 is already past both array slots, so the search begins at the first node,
            // and the new position is 2 + 1 = 3.
            ASSERT_TRUE(forgLoopNodeIter(f.L, hvalue(f.reg(0)), 2, ra));
            EXPECT_EQ(text(ra + 3), "y");
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pvalue(&ra[2])), 3u);
        });
}

TEST(RuntimeLoopHelpers, AnIteratorCallContinuesTheLoopUntilItGivesNil)
{
    HelperState state(R"(
return function(iterator)
    local count = 0
    for i in iterator, nil, 0 do count = count + 1 end
    return count
end)");
    // Control 0 gives 1 and 1 gives 2; for 2 the function returns nothing, which the loop sees as
    // nil. The body therefore runs twice.
    PushArguments iterator = [&](lua_State*) { state.push("function(_, i) if i < 2 then return i + 1 end end"); };

    state.runInFrame(iterator, [&](HelperFrame& f) {
        const uint32_t* loop = f.find(VOP_FORGLOOP);
        int a = INSN_A(*loop);
        // The loop's three registers as FORGPREP leaves them: the iterator, its state and control.
        setobj(f.reg(a), f.reg(0));
        setnilvalue(f.reg(a + 1));
        setnvalue(f.reg(a + 2), 0);

        // The helper calls a Lua function, so the frame must hold the position after the loop
        // instruction, as it would for a call made from there.
        f.L->ci->savedpc = loop + 1;
        EXPECT_EQ(forgLoopNonTableFallback(f.L, a, int(loop[1])), 1);
        // The register is looked up again after each call, since running Lua code may move the
        // stack and leave older pointers stale.
        EXPECT_EQ(nvalue(f.reg(a + 2)), 1);
        // Both variants work on the same loop state, so each must go on from the control value the
        // other left: 0, 1, 2, then nil.
        EXPECT_TRUE(forgLoopNonTableFallback_DEPRECATED(f.L, a, int(loop[1])));
        EXPECT_EQ(nvalue(f.reg(a + 2)), 2);
        EXPECT_EQ(forgLoopNonTableFallback(f.L, a, int(loop[1])), 0);
        EXPECT_TRUE(ttisnil(f.reg(a + 2)));
    });
    EXPECT_EQ(state.interpret(iterator), "2");
}

TEST(RuntimeLoopHelpers, PreparingALoopOverAValueGivesTheInterpretersErrorsAndTargets)
{
    const char* const source = "return function(t)\n for k in t do end\n return 'done' end";
    // The rows are a value that cannot be iterated, an __iter giving something that cannot be
    // called, one giving next and its table, a callable table and a plain table.
    const struct
    {
        const char* value;
        const char* expected;
    } cases[] = {
        {"5", "error: test:2: attempt to iterate over a number value"},
        {"setmetatable({}, {__iter = function() return nil end})", "error: test:2: attempt to call a nil value"},
        {"setmetatable({}, {__iter = function(t) return next, t end})", "done"},
        {"setmetatable({}, {__call = function() return nil end})", "done"},
        {"{1, 2}", "done"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        HelperState state(source);
        PushArguments value = [&](lua_State*) { state.push(c.value); };

        std::string result = state.runInFrame(value, [&](HelperFrame& f) {
            const uint32_t* prep = f.find(VOP_FORGPREP);
            int a = INSN_A(*prep);
            setobj(f.reg(a), f.reg(0));
            setnilvalue(f.reg(a + 1));
            setnilvalue(f.reg(a + 2));
            // Without an error the helper returns where to continue: the jump distance D counts
            // from the instruction after the preparation. For the two rows that raise, the error
            // leaves the lambda before this comparison is made.
            EXPECT_EQ(executeFORGPREP(f.L, prep, f.L->base, f.proto->k), prep + 1 + INSN_D(*prep));
        });

        // The frame returns nothing unless the preparation raised.
        std::string expected = state.interpret(value);
        // The interpreter is checked against the row first and the helper against the interpreter
        // next, which tells a wrong expectation from a wrong helper.
        EXPECT_EQ(expected, c.expected);
        EXPECT_EQ(result, expected == "done" ? "" : expected);
    }
}

TEST(RuntimeLoopHelpers, PreparingALoopOverAPlainTableStartsTheBuiltInIteration)
{
    HelperState state("return function(t) for k in t do end end");
    state.runInFrame([&](lua_State*) { state.push("{1}"); },
        [&](HelperFrame& f) {
            const uint32_t* prep = f.find(VOP_FORGPREP);
            lua_TValue* ra = f.reg(INSN_A(*prep));
            setobj(ra, f.reg(0));
            executeFORGPREP(f.L, prep, f.L->base, f.proto->k);
            // A nil iterator marks the built-in traversal. The table moves up to the state
            // register, and the null pointer in the control register is position 0, the index a
            // first step starts from.
            EXPECT_TRUE(ttisnil(ra));
            EXPECT_EQ(hvalue(ra + 1), hvalue(f.reg(0)));
            EXPECT_EQ(ra[2].tt, LUA_TLIGHTUSERDATA);
            EXPECT_EQ(ra[2].extra, 128);
            EXPECT_EQ(pvalue(&ra[2]), nullptr);
        });
}

TEST(RuntimeLoopHelpers, ANextLoopOverAnythingButAFunctionRaisesTheInterpretersError)
{
    HelperState state("return function(t)\n for k, v in next, t do end end");
    PushArguments table = [&](lua_State* L) {
        // The loop still names next in its source, so it gets the special preparation instruction
        // although the global now holds 5. Only a check of the value at run time can notice that.
        state.push("{}");
        lua_pushnumber(L, 5);
        lua_setglobal(L, "next");
    };

    std::string result = state.runInFrame(table, [&](HelperFrame& f) {
        // The iterator register as the import and the moves before the loop fill it.
        const uint32_t* import = f.find(VOP_GETIMPORT);
        const uint32_t* prep = f.find(VOP_FORGPREP_NEXT);
        lua_TValue* ra = f.reg(INSN_A(*prep));
        // The word after the import instruction is passed along with it. The check below confirms
        // that the import fills the very register the loop uses as its iterator.
        getImport(f.L, f.reg(INSN_A(*import)), import[1], unsigned(f.pcOf(import)));
        EXPECT_EQ(nvalue(ra), 5);
        setobj(ra + 1, f.reg(0));
        forgPrepXnextFallback(f.L, ra, f.pcOf(prep) + 1);
    });

    EXPECT_EQ(result, "error: test:2: attempt to iterate over a number value");
    EXPECT_EQ(result, state.interpret(table));
}
