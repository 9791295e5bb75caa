/*
 * Casts plain numbers to the result enum and compares the text for each, so a renumbered or
 * renamed enumerator shows up; 11 and -1 try both sides of the range.
 */
#include "Vorn/CodeGenShared.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;

TEST(CodeGenShared, CompilationResultsNameTheirEnumerator)
{
    const struct
    {
        int value;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {1, "NothingToCompile"},
        {4, "CodeGenOverflowInstructionLimit"},
        {6, "CodeGenOverflowBlockInstructionLimit"},
        {9, "AllocationFailed"},
        {10, "Count"},
        {11, ""},
        {-1, ""},
    };

    for (const auto& c : cases)
        EXPECT_EQ(toString(CodeGenCompilationResult(c.value)), c.text) << c.value;
}
