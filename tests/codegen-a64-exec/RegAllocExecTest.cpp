// The register allocator's stores and reloads, run: values go out of their registers, every
// register the allocator hands out is overwritten, and the values must come back.
#include "RegAllocExecTargetA64.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

template<typename Target>
struct RegAllocExec : testing::Test, RegAllocFixture<Target>
{
    std::unique_ptr<typename Target::Harness> h;
    Proto* proto = nullptr;
    uint64_t out[32] = {};

    RegAllocExec()
    {
        start();
    }

    // A fresh function and a fresh harness, whose main function stays on the stack at base[0];
    // the code reads and writes the slots after it.
    void start()
    {
        this->reset();
        h = std::make_unique<typename Target::Harness>();
        proto = h->load("return");
    }

    void finish()
    {
        RegAllocFixture<Target>::finish(h->build);
    }

    // A call at instruction call: everything saved, the registers overwritten, everything back.
    void emitCall(IrOp call)
    {
        this->regs->currInstIdx = call.index;
        size_t start = this->regs->spill(call.index, {});
        Target::clobber(*h, *this->regs);
        this->regs->restore(start);
        this->regs->currInstIdx = kNoIndex;
    }

    // The registers out, then back to the gate; the code is placed.
    void emitEnd(const std::vector<typename Target::Register>& values)
    {
        Target::emitOutput(*h, values, out);
        Target::emitLeave(*h);
        h->place();
    }

    // Runs the code from label; the stack slots after the main function are given first.
    void run(const Label& label, std::vector<double> slots)
    {
        lua_settop(h->L, 1);
        for (double slot : slots)
            lua_pushnumber(h->L, slot);
        EXPECT_EQ(h->enter(proto, label), 0u);
    }

    lua_TValue* slot(int index)
    {
        return h->L->base + index;
    }
};

using Targets = testing::Types<A64::RegAllocExecTargetA64>;
TYPED_TEST_SUITE(RegAllocExec, Targets);

uint64_t bitsOf(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

int intValueOf(const lua_TValue* value)
{
    int result;
    memcpy(&result, &value->value, sizeof(result));
    return result;
}

TYPED_TEST(RegAllocExec, EveryValueComesBackAfterACall)
{
    // General values and doubles take all of the frame's slots
    int doubles = TypeParam::kFrameSlots - TypeParam::kGeneralCount;
    std::vector<IrOp> values;
    for (int i = 0; i < doubles; i++)
        values.push_back(this->inst(IrCmd::LOAD_DOUBLE, {vmReg(i)}));
    for (int i = 0; i < TypeParam::kGeneralCount; i++)
        values.push_back(this->inst(IrCmd::LOAD_INT64, {vmReg(100 + i)}));
    IrOp call = this->inst(IrCmd::INVOKE_FASTCALL, {});
    this->inst(IrCmd::FASTCALL, values);
    this->finish();

    Label code = this->h->build.setLabel();
    std::vector<typename TypeParam::Register> before;
    for (int i = 0; i < doubles; i++)
    {
        before.push_back(this->define(values[i], TypeParam::kDouble));
        TypeParam::setDouble(*this->h, before.back(), 100 + i);
    }
    for (int i = 0; i < TypeParam::kGeneralCount; i++)
    {
        before.push_back(this->define(values[doubles + i], TypeParam::kInt64));
        TypeParam::setInt(*this->h, before.back(), 1000 + i);
    }

    this->emitCall(call);
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(this->regOf(values[i]), before[i]) << i;
    EXPECT_EQ(this->stats.maxSpillSlotsUsed, unsigned(TypeParam::kFrameSlots));
    EXPECT_FALSE(this->regs->error);

    this->emitEnd(before);
    this->run(code, {});

    for (int i = 0; i < doubles; i++)
        EXPECT_EQ(this->out[i], bitsOf(100 + i)) << i;
    for (int i = 0; i < TypeParam::kGeneralCount; i++)
        EXPECT_EQ(this->out[doubles + i], uint64_t(1000 + i)) << i;
}

// One value across a call: put in its register, evicted or spilled, and reloaded.
struct AcrossCallCase
{
    const char* title;
    IrOp source; // what the value's instruction loads
    bool isDouble;
    ValueRestoreLocation location; // where it can be reloaded from
    double value; // put into its register before the call
    std::vector<double> slots; // the VM registers after the main function
    double expected; // in its register after the call
    int lazyStore; // the VM register the deferred store fills, or -1
    const char* log;
};

const AcrossCallCase kAcrossCallCases[] = {
    // Slot 3 held a number before
    {"a lazy eviction makes the deferred store", vmReg(7), false, {vmReg(3), uint8_t(IrValueKind::Int), uint8_t(IrCmd::NOP), true}, 42,
        {1, 2, 999}, 42, 3, "  ; evict %0 (int) into R3 [lazy]\n  ; restore %0 (int) from R3\n"},
    {"a value of a far constant comes back from a slot", {IrOpKind::VmConst, 300}, true,
        {{IrOpKind::VmConst, 300}, uint8_t(IrValueKind::Double), uint8_t(IrCmd::NOP), false}, 3.5, {}, 3.5, -1,
        "  ; spill %0 (double) to slot 0\n  ; restore %0 (double) from slot 0\n"},
    // Slot 2 holds the number the value was converted to
    {"an integer comes back from the number it was converted to", vmReg(1), false,
        {vmReg(2), uint8_t(IrValueKind::Double), uint8_t(IrCmd::INT_TO_NUM), false}, 7, {1, -42}, -42, -1,
        "  ; evict %0 (double) into R2\n  ; restore %0 (double) from R2 as int\n"},
};

TYPED_TEST(RegAllocExec, OneValueComesBackAfterACall)
{
    for (const AcrossCallCase& c : kAcrossCallCases)
    {
        SCOPED_TRACE(c.title);
        this->start();
        IrOp value = this->inst(c.isDouble ? IrCmd::LOAD_DOUBLE : IrCmd::LOAD_INT, {c.source});
        IrOp call = this->inst(IrCmd::INVOKE_FASTCALL, {});
        this->inst(c.isDouble ? IrCmd::STORE_DOUBLE : IrCmd::STORE_INT, {vmReg(9), value});
        this->finish();
        this->function.recordRestoreLocation(value.index, c.location);

        Label code = this->h->build.setLabel();
        auto reg = this->define(value, c.isDouble ? TypeParam::kDouble : TypeParam::kInt);
        if (c.isDouble)
            TypeParam::setDouble(*this->h, reg, c.value);
        else
            TypeParam::setInt(*this->h, reg, int(c.value));
        this->emitCall(call);
        this->emitEnd({reg});
        this->run(code, c.slots);

        if (c.isDouble)
            EXPECT_EQ(this->out[0], bitsOf(c.expected));
        else
            EXPECT_EQ(uint32_t(this->out[0]), uint32_t(int(c.expected)));
        if (c.lazyStore >= 0)
        {
            EXPECT_EQ(intValueOf(this->slot(c.lazyStore)), int(c.expected));
            EXPECT_EQ(this->slot(c.lazyStore)->tt, LUA_TNIL);
        }
        EXPECT_EQ(this->log.text, c.log);
    }
}

TYPED_TEST(RegAllocExec, AStoreMadeOnOnePathIsMadeAgainAfterTheMerge)
{
    // The first call runs only when slot 1 holds a non-zero number; the second on every path
    IrOp value = this->inst(IrCmd::LOAD_INT, {vmReg(7)});
    IrOp onePath = this->inst(IrCmd::CMP_ANY, {});
    IrOp bothPaths = this->inst(IrCmd::INVOKE_FASTCALL, {});
    this->inst(IrCmd::STORE_INT, {vmReg(9), value});
    this->finish();
    this->recordLazyLocation(value, 3, IrValueKind::Int);

    Label code = this->h->build.setLabel();
    auto reg = this->define(value, TypeParam::kInt);
    TypeParam::setInt(*this->h, reg, 42);

    this->regs->currInstIdx = onePath.index;
    Label skip;
    TypeParam::jumpIfZero(*this->h, *this->regs, 1, skip);
    this->emitCall(onePath);
    this->h->build.setLabel(skip);
    this->regs->freeTempRegs();

    this->emitCall(bothPaths);
    this->emitEnd({reg});

    for (double takePath : {1.0, 0.0})
    {
        SCOPED_TRACE(takePath);
        this->run(code, {takePath, 2, 999});
        EXPECT_EQ(uint32_t(this->out[0]), 42u);
        EXPECT_EQ(intValueOf(this->slot(3)), 42);
    }
}

} // namespace
