/*
 * Pins the exact JSON text written for compile and lowering statistics, the escaping of names in
 * it, and the way one record is added to another. The writers print to a FILE*, so the tests pass
 * them through a temporary file and compare the text read back. Indentation and line breaks are
 * part of the expected strings, and the nested lowering record is indented for its place inside
 * the outer one. Accumulation is checked field by field, since counts and times add up, two fields
 * keep the larger value, and the per-function data is left behind.
 */
#include "CompileStats.h"

#include <gtest/gtest.h>

#include <cstdio>

using Vorn::CodeGen::FunctionStats;

namespace
{

// Record is deduced from both the writer and the record, so the two must agree; a writer for
// another type does not compile.
template<typename Record>
std::string serialize(void (*writer)(FILE*, const Record&), const Record& record)
{
    // tmpfile opens an empty file for update that is removed when closed, so there is no path to
    // clean up.
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    writer(file, record);

    // The position after writing equals the number of bytes written, so it has to be taken before
    // rewind sets it back to 0. The rewind is also what allows reading to follow writing on the
    // same stream.
    std::string text(size_t(ftell(file)), '\0');
    rewind(file);
    EXPECT_EQ(fread(text.data(), 1, text.size(), file), text.size());
    fclose(file);
    return text;
}

// The opening brace has no indentation because it follows the "lowerStats" key on the same line,
// and there is no line break after the closing one. The empty function list is written as [] on
// one line, unlike the filled list in FunctionRecords.
const char* const kEmptyLowering = "{\n"
                                   "            \"totalFunctions\": 0,\n"
                                   "            \"skippedFunctions\": 0,\n"
                                   "            \"spillsToSlot\": 0,\n"
                                   "            \"spillsToRestore\": 0,\n"
                                   "            \"maxSpillSlotsUsed\": 0,\n"
                                   "            \"blocksPreOpt\": 0,\n"
                                   "            \"blocksPostOpt\": 0,\n"
                                   "            \"maxBlockInstructions\": 0,\n"
                                   "            \"regAllocErrors\": 0,\n"
                                   "            \"loweringErrors\": 0,\n"
                                   "            \"blockLinearizationStats\": {\n"
                                   "                \"constPropInstructionCount\": 0,\n"
                                   "                \"timeSeconds\": 0.000000\n"
                                   "            },\n"
                                   "            \"functions\": []\n"
                                   "        }";

} // namespace

TEST(CompileStatsTest, ZeroRecord)
{
    std::string expected = std::string("{\n"
                                       "        \"lines\": 0,\n"
                                       "        \"bytecode\": 0,\n"
                                       "        \"bytecodeInstructionCount\": 0,\n"
                                       "        \"codegen\": 0,\n"
                                       "        \"readTime\": 0.000000,\n"
                                       "        \"miscTime\": 0.000000,\n"
                                       "        \"parseTime\": 0.000000,\n"
                                       "        \"compileTime\": 0.000000,\n"
                                       "        \"codegenTime\": 0.000000,\n"
                                       "        \"lowerStats\": ") +
        kEmptyLowering + "\n    }";

    // Compares the whole text, so a renamed key, a changed order or a different number of decimals
    // fails here first.
    EXPECT_EQ(serialize(serializeCompileStats, CompileStats()), expected);
}

TEST(CompileStatsTest, RecordWithValues)
{
    // The values are picked for their formatting: 1.0 / 3.0 must be cut to 0.333333, -2 must keep
    // its sign, and 4000000000 is above 2147483647, so printing it as a signed 32-bit number would
    // give a negative one.
    CompileStats stats;
    stats.lines = 12;
    stats.bytecode = 3000;
    stats.bytecodeInstructionCount = 41;
    stats.codegen = 5;
    stats.readTime = 0.25;
    stats.codegenTime = 1.0 / 3.0;
    stats.lowerStats.spillsToSlot = -2;
    stats.lowerStats.maxSpillSlotsUsed = 4000000000u;
    stats.lowerStats.blockLinearizationStats.constPropInstructionCount = 9;
    stats.lowerStats.blockLinearizationStats.timeSeconds = 1.5;
    stats.lowerStats.functionStatsFlags = 3; // not written

    std::string text = serialize(serializeCompileStats, stats);

    // One search string spans four lines, so it also checks that these keys follow one another in
    // this order.
    EXPECT_NE(text.find("        \"lines\": 12,\n        \"bytecode\": 3000,\n        \"bytecodeInstructionCount\": 41,\n        \"codegen\": 5,\n"),
        std::string::npos);
    EXPECT_NE(text.find("        \"readTime\": 0.250000,\n"), std::string::npos);
    EXPECT_NE(text.find("        \"codegenTime\": 0.333333,\n"), std::string::npos);
    EXPECT_NE(text.find("            \"spillsToSlot\": -2,\n"), std::string::npos);
    EXPECT_NE(text.find("            \"maxSpillSlotsUsed\": 4000000000,\n"), std::string::npos);
    EXPECT_NE(text.find("                \"constPropInstructionCount\": 9,\n                \"timeSeconds\": 1.500000\n"), std::string::npos);
    EXPECT_EQ(text.find("functionStatsFlags"), std::string::npos);
}

TEST(CompileStatsTest, FunctionRecords)
{
    // The first function has a summary with an empty row in the middle, the second has no summary
    // at all; the expected text shows [] at both levels, and a comma after the entries except the
    // last.
    Vorn::CodeGen::LoweringStats stats;

    FunctionStats first;
    first.name = "main";
    first.line = 1;
    first.bcodeCount = 2;
    first.irCount = 3;
    first.asmCount = 4;
    first.asmSize = 5;
    first.bytecodeSummary = {{1, 2, 3}, {}, {7}};
    stats.functions.push_back(first);

    FunctionStats second;
    second.name = "odd\"name\\\n";
    second.line = -1;
    stats.functions.push_back(second);

    std::string text = serialize(serializeLoweringStats, stats);

    std::string expectedFunctions = "            \"functions\": [\n"
                                    "                {\n"
                                    "                    \"name\": \"main\",\n"
                                    "                    \"line\": 1,\n"
                                    "                    \"bcodeCount\": 2,\n"
                                    "                    \"irCount\": 3,\n"
                                    "                    \"asmCount\": 4,\n"
                                    "                    \"asmSize\": 5,\n"
                                    "                    \"bytecodeSummary\": [\n"
                                    "                        [1, 2, 3],\n"
                                    "                        [],\n"
                                    "                        [7]\n"
                                    "                    ]\n"
                                    "                },\n"
                                    "                {\n"
                                    "                    \"name\": \"odd\\\"name\\\\\\u000A\",\n"
                                    "                    \"line\": -1,\n"
                                    "                    \"bcodeCount\": 0,\n"
                                    "                    \"irCount\": 0,\n"
                                    "                    \"asmCount\": 0,\n"
                                    "                    \"asmSize\": 0,\n"
                                    "                    \"bytecodeSummary\": []\n"
                                    "                }\n"
                                    "            ]\n"
                                    "        }";

    // Guards the subtraction below: with a shorter text the unsigned difference would wrap to a
    // huge position and substr would throw instead of reporting a mismatch.
    ASSERT_GE(text.size(), expectedFunctions.size());
    EXPECT_EQ(text.substr(text.size() - expectedFunctions.size()), expectedFunctions);
}

TEST(CompileStatsTest, EscapeFilename)
{
    struct Case
    {
        std::string input;
        std::string expected;
    };

    const Case cases[] = {
        {"./dir/a.lua", "./dir/a.lua"},
        {"dir\\sub\\a.lua", "dir/sub/a.lua"},
        {"say \"hi\".lua", "say \\\"hi\\\".lua"},
        {"tab\there", "tab\\u0009here"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x1f\x7f\xc3\xa9", "\\u001F\x7f\xc3\xa9"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(escapeFilename(c.input), c.expected);
    }

    // Unlike escapeFilename, this keeps a backslash as a backslash and doubles it, so the two are
    // not interchangeable for function names.
    EXPECT_EQ(escapeJsonString("a\\b\"c\r"), "a\\\\b\\\"c\\u000D");
}

TEST(CompileStatsTest, AccumulateSumsCountsAndKeepsMaxima)
{
    // The starting values cover both outcomes of a maximum: 7 spill slots lose to the file's 9,
    // while 3000000000 block instructions win over its 6. Read as a signed 32-bit number,
    // 3000000000 would be -1294967296 and lose.
    CompileStats total;
    total.lines = 10;
    total.readTime = 0.5;
    total.lowerStats.maxSpillSlotsUsed = 7;
    total.lowerStats.maxBlockInstructions = 3000000000u;
    total.lowerStats.spillsToSlot = 1;

    // Nearly all fields get distinct values, so a sum that reads the wrong source field is likely
    // to show up as a wrong number below.
    CompileStats file;
    file.lines = 5;
    file.bytecode = 100;
    file.bytecodeInstructionCount = 20;
    file.codegen = 30;
    file.readTime = 0.25;
    file.miscTime = 1;
    file.parseTime = 2;
    file.compileTime = 3;
    file.codegenTime = 4;
    file.lowerStats.totalFunctions = 2;
    file.lowerStats.skippedFunctions = 1;
    file.lowerStats.spillsToSlot = 2;
    file.lowerStats.spillsToRestore = 3;
    file.lowerStats.maxSpillSlotsUsed = 9;
    file.lowerStats.blocksPreOpt = 4;
    file.lowerStats.blocksPostOpt = 5;
    file.lowerStats.maxBlockInstructions = 6;
    file.lowerStats.regAllocErrors = 7;
    file.lowerStats.loweringErrors = 8;
    file.lowerStats.blockLinearizationStats = {11, 0.5};
    // The flags and the function list are filled here to show that accumulate does not carry them
    // over; the last two checks expect 0 and an empty list.
    file.lowerStats.functionStatsFlags = 1;
    file.lowerStats.functions.push_back(FunctionStats());

    total.accumulate(file);

    EXPECT_EQ(total.lines, 15u);
    EXPECT_EQ(total.bytecode, 100u);
    EXPECT_EQ(total.bytecodeInstructionCount, 20u);
    EXPECT_EQ(total.codegen, 30u);
    // 0.5 and 0.25 have exact binary forms, so the sum can be compared for equality without a
    // tolerance.
    EXPECT_EQ(total.readTime, 0.75);
    EXPECT_EQ(total.miscTime, 1);
    EXPECT_EQ(total.parseTime, 2);
    EXPECT_EQ(total.compileTime, 3);
    EXPECT_EQ(total.codegenTime, 4);

    const Vorn::CodeGen::LoweringStats& lowering = total.lowerStats;
    EXPECT_EQ(lowering.totalFunctions, 2u);
    EXPECT_EQ(lowering.skippedFunctions, 1u);
    EXPECT_EQ(lowering.spillsToSlot, 3);
    EXPECT_EQ(lowering.spillsToRestore, 3);
    EXPECT_EQ(lowering.maxSpillSlotsUsed, 9u);
    EXPECT_EQ(lowering.blocksPreOpt, 4u);
    EXPECT_EQ(lowering.blocksPostOpt, 5u);
    // Compared unsigned: a large count is not taken for a negative one
    EXPECT_EQ(lowering.maxBlockInstructions, 3000000000u);
    EXPECT_EQ(lowering.regAllocErrors, 7);
    EXPECT_EQ(lowering.loweringErrors, 8);
    EXPECT_EQ(lowering.blockLinearizationStats.constPropInstructionCount, 11u);
    EXPECT_EQ(lowering.blockLinearizationStats.timeSeconds, 0.5);
    EXPECT_EQ(lowering.functionStatsFlags, 0u);
    EXPECT_TRUE(lowering.functions.empty());
}
