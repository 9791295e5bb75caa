// Arm64 conditions against the IR's relations, and the two-result builtins called through the C
// library, run on a real VM state.
#include "LoweringExecA64.h"

#include "../common/ScopedFlag.h"

#include "Vorn/Bytecode.h"
#include "Vorn/EmitCommonA64.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

// Emits small arm64 sequences, places them all at once, then runs each one by its label and
// compares the stack slots it wrote with expected values. The condition test fills R1 and R2, runs
// a compare that stores 0 or 1 in R3, and checks that against compare(). The builtin tests read R1
// and write R2 and R3. Flags matter while code is emitted, so each is set before emitBuiltin.
// Nothing can be entered until h.place() has run.
VORN_FASTFLAG(DebugCodegenChaosA64)
VORN_FASTFLAG(VornCodegenFixTwoResA64Builtin)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

TEST_F(LoweringExecA64, ConditionsAreTheFoldersRelations)
{
    // Per condition, R3 = (R1 cond R2): integers compared in order, exchanged under the inverse
    // condition, and doubles through fcmp
    struct Entries
    {
        Label ordered;
        Label exchanged;
        // Left unset for the unsigned conditions, so the run loop must skip them before using it.
        Label fp;
    };
    // R1 and R2 into a and b, then R3 = the condition after cmp or fcmp of first and second
    auto emitCompare = [this](RegisterA64 a, RegisterA64 b, bool exchanged, ConditionA64 cond) {
        Label entry = h.build.setLabel();
        // Slots are 16 bytes apart, so offsets 16, 32 and 48 are R1, R2 and R3. The register's
        // kind sets the load width: a w register reads the payload's low half, a d register all of
        // it.
        h.build.ldr(a, AddressA64(regBase, 16));
        h.build.ldr(b, AddressA64(regBase, 32));
        if (a.kind == KindA64::d)
            h.build.fcmp(a, b);
        else
            h.build.cmp(exchanged ? b : a, exchanged ? a : b);
        h.build.cset(w2, cond);
        // Only the low 32 bits of R3 are written, which is why the checks cut the payload down to
        // uint32_t.
        h.build.str(w2, AddressA64(regBase, 48));
        emitLeave();
        return entry;
    };

    std::vector<Entries> entries;
    for (int cond = 0; cond < int(IrCondition::Count); cond++)
    {
        Entries e;
        e.ordered = emitCompare(w0, w1, false, getConditionInt(IrCondition(cond)));
        // Exchanging operands mirrors the relation and does not negate it: 1 < 2 becomes 2 > 1.
        // For 1 and 1 both forms must give false, where a negated less-than would give true.
        e.exchanged = emitCompare(w0, w1, true, getInverseCondition(getConditionInt(IrCondition(cond))));
        // fcmp serves the ordered relations; the unsigned ones have no double meaning
        if (cond < int(IrCondition::ULt))
            e.fp = emitCompare(d0, d1, false, getConditionFP(IrCondition(cond)));
        entries.push_back(e);
    }
    h.place();

    // Negative values separate signed from unsigned conditions: -1 is below 1 when signed, but
    // above it as 4294967295.
    const int ints[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX};
    // NaN is unordered with everything, itself included, and -0.0 equals 0.0 although their bits
    // differ.
    const double doubles[] = {-INFINITY, -1.5, -0.0, 0.0, 2.0, INFINITY, NAN};
    for (int cond = 0; cond < int(IrCondition::Count); cond++)
    {
        SCOPED_TRACE(Vorn::CodeGen::textForCondition[cond]);
        for (int lhs : ints)
        {
            for (int rhs : ints)
            {
                bool expected = compare(lhs, rhs, IrCondition(cond));
                run(entries[cond].ordered, uint32_t(lhs), uint32_t(rhs));
                EXPECT_EQ(uint32_t(payload(3)) != 0, expected) << lhs << " " << rhs;
                run(entries[cond].exchanged, uint32_t(lhs), uint32_t(rhs));
                EXPECT_EQ(uint32_t(payload(3)) != 0, expected) << lhs << " " << rhs << " exchanged";
            }
        }

        if (cond >= int(IrCondition::ULt))
            continue;
        for (double lhs : doubles)
        {
            for (double rhs : doubles)
            {
                uint64_t a;
                uint64_t b;
                // Copying the bits hands over NaN and the sign of -0.0 unchanged.
                memcpy(&a, &lhs, sizeof(a));
                memcpy(&b, &rhs, sizeof(b));
                run(entries[cond].fp, a, b);
                EXPECT_EQ(uint32_t(payload(3)) != 0, compare(lhs, rhs, IrCondition(cond))) << lhs << " " << rhs;
            }
        }
    }

    // The subtraction overflows, yet the smallest integer is less than 1
    run(entries[int(IrCondition::Lt)].ordered, uint32_t(INT_MIN), 1);
    // The difference wraps to INT_MAX, so N is clear and V is set. Signed less-than tests N != V
    // and still holds; the sign alone would say no.
    EXPECT_EQ(uint32_t(payload(3)), 1u);
}

struct BuiltinCase
{
    const char* title;
    int bfid;
    int nresults;
    bool chaos;
    bool fix;
    double second; // the expected second result, NAN for none
};

TEST_F(LoweringExecA64, FrexpAndModfThroughTheCLibrary)
{
    // 12.25 is 0.765625 * 2^4, so frexp's second result is 4; modf splits it into 12 and 0.25.
    const BuiltinCase cases[] = {
        {"frexp", VBF_MATH_FREXP, 1, false, true, NAN},
        {"frexp with its exponent", VBF_MATH_FREXP, 2, false, true, 4},
        {"frexp with its exponent under chaos", VBF_MATH_FREXP, 2, true, true, 4},
        {"modf", VBF_MATH_MODF, 1, false, true, NAN},
        {"modf with its fraction", VBF_MATH_MODF, 2, false, true, 0.25},
        {"modf with its fraction under chaos", VBF_MATH_MODF, 2, true, true, 0.25},
    };

    // R2 (and R3) := builtin(R1)
    std::vector<Label> entries;
    for (const BuiltinCase& c : cases)
    {
        ScopedFlag<bool> chaos(FFlag::DebugCodegenChaosA64, c.chaos);
        ScopedFlag<bool> fix(FFlag::VornCodegenFixTwoResA64Builtin, c.fix);
        F& f = function();
        f.inst(IrCmd::NOP);
        IrLoweringA64& lower = f.start(h.build);
        // Index 0 is the NOP added above, the function's sole instruction.
        lower.regAlloc.currInstIdx = 0;

        entries.push_back(h.build.setLabel());
        EXPECT_TRUE(emitBuiltin(h.build, f.function, lower.regAlloc, c.bfid, 2, 1, c.nresults));
        emitLeave();
    }
    h.place();

    for (size_t i = 0; i < std::size(cases); i++)
    {
        const BuiltinCase& c = cases[i];
        SCOPED_TRACE(c.title);
        lua_settop(h.L, 1);
        lua_pushnumber(h.L, 12.25);
        // R2 and R3 start as nil, so a number tag found there later was written by the builtin.
        lua_pushnil(h.L);
        lua_pushnil(h.L);
        ASSERT_EQ(h.enter(proto, entries[i]), 0u);

        EXPECT_EQ(slot(2)->tt, LUA_TNUMBER);
        EXPECT_EQ(nvalue(slot(2)), c.bfid == VBF_MATH_FREXP ? 12.25 / 16 : 12);
        // NaN marks a one-result case, in which R3 must still hold its nil.
        if (isnan(c.second))
        {
            EXPECT_EQ(slot(3)->tt, LUA_TNIL);
        }
        else
        {
            EXPECT_EQ(slot(3)->tt, LUA_TNUMBER);
            EXPECT_EQ(nvalue(slot(3)), c.second);
        }
    }
}

TEST_F(LoweringExecA64, WithoutTheFixFrexpsExponentOverwritesTheTagUnderChaos)
{
    // Both flags have to be set before emitBuiltin, as they select the code it emits.
    ScopedFlag<bool> chaos(FFlag::DebugCodegenChaosA64, true);
    ScopedFlag<bool> fix(FFlag::VornCodegenFixTwoResA64Builtin, false);
    F& f = function();
    f.inst(IrCmd::NOP);
    IrLoweringA64& lower = f.start(h.build);
    lower.regAlloc.currInstIdx = 0;

    Label entry = h.build.setLabel();
    EXPECT_TRUE(emitBuiltin(h.build, f.function, lower.regAlloc, VBF_MATH_FREXP, 2, 1, 2));
    emitLeave();
    h.place();

    lua_settop(h.L, 1);
    lua_pushnumber(h.L, 12.25);
    lua_pushnil(h.L);
    lua_pushnil(h.L);
    ASSERT_EQ(h.enter(proto, entry), 0u);

    // The tag temporary is w0, which the exponent 4 replaced
    EXPECT_EQ(slot(3)->tt, 4);
}

} // namespace
