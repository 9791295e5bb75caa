/*
 * Checks the table of C entry points that initFunctions writes into a NativeContext, and the
 * mapping from a builtin id to the offset of its C math routine. Slots are read as raw pointers at
 * byte offsets, so the tests cover the layout of the struct as well as the values in it. The
 * address overloads turn math functions into pointers that can be compared with a slot.
 */
#include "Vorn/Bytecode.h"
#include "Vorn/NativeFunctions.h"

#include "lbuiltins.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

using namespace Vorn::CodeGen;

namespace
{

// The entry at a byte offset of the context, as generated code loads it.
const void* entryAt(const NativeContext& context, size_t offset)
{
    const void* entry;
    memcpy(&entry, reinterpret_cast<const char*>(&context) + offset, sizeof(entry));
    return entry;
}

// The parameter type picks the double version out of the overloads that a name such as acos has.
const void* address(double (*f)(double))
{
    return reinterpret_cast<const void*>(f);
}

const void* address(double (*f)(double, double))
{
    return reinterpret_cast<const void*>(f);
}

} // namespace

TEST(NativeContext, EverySlotButTheGatesIsFilled)
{
    NativeContext context;
    initFunctions(context);

    EXPECT_EQ(context.gateEntry, nullptr);
    EXPECT_EQ(context.gateExit, nullptr);
    for (size_t offset = offsetof(NativeContext, luaV_lessthan); offset < offsetof(NativeContext, vornF_table); offset += 8)
        EXPECT_NE(entryAt(context, offset), nullptr) << "slot at " << offset;

    // A copy of the VM's table, entry 0 included: that one names no builtin.
    for (int id = 0; id < 256; ++id)
        EXPECT_EQ(context.vornF_table[id], vornF_table[id]) << id;
    // The literal 576 pins the layout: offsets taken with offsetof, as in the loop above, would
    // move along with the struct and hide a shift.
    EXPECT_EQ(entryAt(context, 576), reinterpret_cast<const void*>(vornF_table[0]));
}

TEST(NativeContext, MathBuiltinsFindTheirRoutineAtTheirOffset)
{
    NativeContext context;
    initFunctions(context);

    const struct
    {
        int id;
        const void* routine;
    } cases[] = {
        {VBF_MATH_ACOS, address(acos)},
        {VBF_MATH_ASIN, address(asin)},
        {VBF_MATH_ATAN2, address(atan2)},
        {VBF_MATH_ATAN, address(atan)},
        {VBF_MATH_COSH, address(cosh)},
        {VBF_MATH_COS, address(cos)},
        {VBF_MATH_EXP, address(exp)},
        {VBF_MATH_FMOD, address(fmod)},
        {VBF_MATH_LDEXP, reinterpret_cast<const void*>(static_cast<double (*)(double, int)>(ldexp))},
        {VBF_MATH_LOG10, address(log10)},
        {VBF_MATH_LOG, address(log)},
        {VBF_MATH_POW, address(pow)},
        {VBF_MATH_SINH, address(sinh)},
        {VBF_MATH_SIN, address(sin)},
        {VBF_MATH_TANH, address(tanh)},
        {VBF_MATH_TAN, address(tan)},
        {kLibmLog2, address(log2)},
    };
    for (const auto& c : cases)
    {
        uint32_t offset = getNativeContextOffset(c.id);
        // An id without a routine gives offset 0, which fails here and stops the test before a
        // slot outside the libm range is read.
        ASSERT_GE(offset, offsetof(NativeContext, libm_exp)) << c.id;
        ASSERT_LE(offset, offsetof(NativeContext, libm_ldexp)) << c.id;
        EXPECT_EQ(entryAt(context, offset), c.routine) << c.id;
    }

    // Builtins without a C routine of their own, and ids that name none.
    for (int id : {0, int(VBF_MATH_ABS), int(VBF_MATH_FREXP), int(VBF_MATH_MODF), int(VBF_MATH_SQRT), 255, 257, -1})
        EXPECT_EQ(getNativeContextOffset(id), 0u) << id;
}
