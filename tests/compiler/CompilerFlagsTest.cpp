/*
 * Looks up compiler flags by name and type and checks their default values, so a renamed, retyped
 * or retuned flag fails here.
 */
#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

using namespace Vorn;

TEST(CompilerFlagsTest, FlagsAreRegisteredWithTheirDefaults)
{
    struct IntCase
    {
        const char* name;
        int value;
    };
    const IntCase ints[] = {
        {"VornCompileLoopUnrollThreshold", 25},
        {"VornCompileLoopUnrollThresholdMaxBoost", 300},
        {"VornCompileInlineThreshold", 25},
        {"VornCompileInlineThresholdMaxBoost", 300},
        {"VornCompileInlineDepth", 5},
    };
    for (const IntCase& c : ints)
    {
        SCOPED_TRACE(c.name);
        const FValue<int>* flag = findFlag<int>(c.name);
        // The assertion ends the test on a missing flag, before the pointer is read.
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(flag->value, c.value);
        EXPECT_EQ(flag->version, 0u);
    }

    const char* const bools[] = {
        "VornCompileStringInterpTargetTop",
        "VornEmitCallFeedback",
        "VornIntegerFastcalls",
        "VornIntegerBufferFastcalls",
    };
    for (const char* name : bools)
    {
        SCOPED_TRACE(name);
        const FValue<bool>* flag = findFlag<bool>(name);
        ASSERT_NE(flag, nullptr);
        // This reads the current value, so a test in the same process that changes a flag must put
        // it back.
        EXPECT_FALSE(flag->value);
        EXPECT_FALSE(flag->dynamic);
    }
}
