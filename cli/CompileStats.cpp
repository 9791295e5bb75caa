/*
 * Adds up compile statistics and writes them as JSON. The writers nest: a compile record holds a
 * lowering record, which holds the block linearization record and the list of function records,
 * each with its bytecode summary. Indentation is spelled out in the format strings, so each writer
 * fits only its own depth, and the caller writes the key, the comma and the line break around a
 * nested record. Text from outside passes through one escaper, whose callers differ only in what a
 * backslash becomes.
 */
#include "CompileStats.h"

#include <algorithm>

using Vorn::CodeGen::BlockLinearizationStats;
using Vorn::CodeGen::FunctionStats;
using Vorn::CodeGen::LoweringStats;

namespace
{

// Names come from sources and paths, so anything that would end or break a JSON string is escaped.
std::string escapeForJson(const std::string& text, const char* backslashReplacement)
{
    std::string result;
    result.reserve(text.size());

    for (char ch : text)
    {
        // char may be signed, and then bytes from 0x80 up would be negative and pass the control
        // byte test below, breaking UTF-8 text. As unsigned values they are copied unchanged.
        unsigned char byte = static_cast<unsigned char>(ch);

        if (ch == '"')
        {
            result += "\\\"";
        }
        else if (ch == '\\')
        {
            // The caller's choice: two backslashes for plain strings, a slash for file names.
            result += backslashReplacement;
        }
        else if (byte < 0x20)
        {
            // The escape takes six characters and the terminator one, so 8 bytes are enough; a
            // tab, byte 9, ends in 0009.
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04X", byte);
            result += escaped;
        }
        else
        {
            result += ch;
        }
    }

    return result;
}

// The largest value over several files is the largest of their maxima, so files with 3 and 5 spill
// slots give 5, not 8. The function list is left alone: a total that starts without records is
// written with an empty one.
void accumulateLoweringStats(LoweringStats& total, const LoweringStats& other)
{
    total.totalFunctions += other.totalFunctions;
    total.skippedFunctions += other.skippedFunctions;
    total.spillsToSlot += other.spillsToSlot;
    total.spillsToRestore += other.spillsToRestore;
    total.maxSpillSlotsUsed = std::max(total.maxSpillSlotsUsed, other.maxSpillSlotsUsed);
    total.blocksPreOpt += other.blocksPreOpt;
    total.blocksPostOpt += other.blocksPostOpt;
    total.maxBlockInstructions = std::max(total.maxBlockInstructions, other.maxBlockInstructions);
    total.regAllocErrors += other.regAllocErrors;
    total.loweringErrors += other.loweringErrors;
    total.blockLinearizationStats.constPropInstructionCount += other.blockLinearizationStats.constPropInstructionCount;
    total.blockLinearizationStats.timeSeconds += other.blockLinearizationStats.timeSeconds;
}

void serializeBytecodeSummary(FILE* file, const std::vector<std::vector<uint32_t>>& summary)
{
    // The general layout would leave a blank line between the brackets.
    if (summary.empty())
    {
        fprintf(file, "[]");
        return;
    }

    fprintf(file, "[\n");

    for (size_t i = 0; i < summary.size(); ++i)
    {
        // One row per line, and an empty row gives []. Rows {1, 2} and {3} come out as [1, 2], and
        // [3], with no comma after the last, which JSON forbids.
        fprintf(file, "                        [");

        for (size_t j = 0; j < summary[i].size(); ++j)
            fprintf(file, "%s%u", j == 0 ? "" : ", ", summary[i][j]);

        fprintf(file, "]%s", i + 1 < summary.size() ? ",\n" : "");
    }

    fprintf(file, "\n                    ]");
}

} // namespace

// compileFiles also passes the records of failed files, so the stages such a file got through
// still count in the totals.
void CompileStats::accumulate(const CompileStats& other)
{
    lines += other.lines;
    bytecode += other.bytecode;
    bytecodeInstructionCount += other.bytecodeInstructionCount;
    codegen += other.codegen;

    readTime += other.readTime;
    miscTime += other.miscTime;
    parseTime += other.parseTime;
    compileTime += other.compileTime;
    codegenTime += other.codegenTime;

    accumulateLoweringStats(lowerStats, other.lowerStats);
}

// Begins at the current position, so the record can open the file as the total or follow a file
// name key. Times have six decimals, so anything under half a microsecond shows as 0.000000.
void serializeCompileStats(FILE* file, const CompileStats& stats)
{
    fprintf(file, "{\n");
    fprintf(file, "        \"lines\": %zu,\n", stats.lines);
    fprintf(file, "        \"bytecode\": %zu,\n", stats.bytecode);
    fprintf(file, "        \"bytecodeInstructionCount\": %zu,\n", stats.bytecodeInstructionCount);
    fprintf(file, "        \"codegen\": %zu,\n", stats.codegen);
    fprintf(file, "        \"readTime\": %f,\n", stats.readTime);
    fprintf(file, "        \"miscTime\": %f,\n", stats.miscTime);
    fprintf(file, "        \"parseTime\": %f,\n", stats.parseTime);
    fprintf(file, "        \"compileTime\": %f,\n", stats.compileTime);
    fprintf(file, "        \"codegenTime\": %f,\n", stats.codegenTime);
    fprintf(file, "        \"lowerStats\": ");
    // The last member, hence no comma after it; a field added behind it needs one here.
    serializeLoweringStats(file, stats.lowerStats);
    fprintf(file, "\n    }");
}

void serializeLoweringStats(FILE* file, const LoweringStats& stats)
{
    fprintf(file, "{\n");
    // Each specifier has to match its field's type, as fprintf converts nothing: the spill and
    // error counts are signed, the others here unsigned.
    fprintf(file, "            \"totalFunctions\": %u,\n", stats.totalFunctions);
    fprintf(file, "            \"skippedFunctions\": %u,\n", stats.skippedFunctions);
    fprintf(file, "            \"spillsToSlot\": %d,\n", stats.spillsToSlot);
    fprintf(file, "            \"spillsToRestore\": %d,\n", stats.spillsToRestore);
    fprintf(file, "            \"maxSpillSlotsUsed\": %u,\n", stats.maxSpillSlotsUsed);
    fprintf(file, "            \"blocksPreOpt\": %u,\n", stats.blocksPreOpt);
    fprintf(file, "            \"blocksPostOpt\": %u,\n", stats.blocksPostOpt);
    fprintf(file, "            \"maxBlockInstructions\": %u,\n", stats.maxBlockInstructions);
    fprintf(file, "            \"regAllocErrors\": %d,\n", stats.regAllocErrors);
    fprintf(file, "            \"loweringErrors\": %d,\n", stats.loweringErrors);
    fprintf(file, "            \"blockLinearizationStats\": ");
    serializeBlockLinearizationStats(file, stats.blockLinearizationStats);
    fprintf(file, ",\n");
    fprintf(file, "            \"functions\": ");

    if (stats.functions.empty())
    {
        fprintf(file, "[]");
    }
    else
    {
        fprintf(file, "[\n");

        for (size_t i = 0; i < stats.functions.size(); ++i)
        {
            serializeFunctionStats(file, stats.functions[i]);

            // The separator goes between records only, as the function writer ends at its closing
            // brace.
            if (i + 1 < stats.functions.size())
                fprintf(file, ",\n");
        }

        fprintf(file, "\n            ]");
    }

    fprintf(file, "\n        }");
}

void serializeBlockLinearizationStats(FILE* file, const BlockLinearizationStats& stats)
{
    fprintf(file, "{\n");
    fprintf(file, "                \"constPropInstructionCount\": %u,\n", stats.constPropInstructionCount);
    fprintf(file, "                \"timeSeconds\": %f\n", stats.timeSeconds);
    fprintf(file, "            }");
}

// Indents its own opening brace, unlike the other record writers, because it is an array element
// with no key before it.
void serializeFunctionStats(FILE* file, const FunctionStats& stats)
{
    fprintf(file, "                {\n");
    // The escaped temporary lives until the end of the full expression, so the pointer holds for
    // the whole call.
    fprintf(file, "                    \"name\": \"%s\",\n", escapeJsonString(stats.name).c_str());
    fprintf(file, "                    \"line\": %d,\n", stats.line);
    fprintf(file, "                    \"bcodeCount\": %u,\n", stats.bcodeCount);
    fprintf(file, "                    \"irCount\": %u,\n", stats.irCount);
    fprintf(file, "                    \"asmCount\": %u,\n", stats.asmCount);
    fprintf(file, "                    \"asmSize\": %u,\n", stats.asmSize);
    fprintf(file, "                    \"bytecodeSummary\": ");
    serializeBytecodeSummary(file, stats.bytecodeSummary);
    fprintf(file, "\n                }");
}

std::string escapeJsonString(const std::string& text)
{
    // The literal is two backslash characters, which a JSON reader turns back into one, so the
    // text comes back as it was.
    return escapeForJson(text, "\\\\");
}

std::string escapeFilename(const std::string& name)
{
    // Here the backslash is not restored on reading: dir\a.lua gets the key dir/a.lua, the same as
    // the path written with a slash.
    return escapeForJson(name, "/");
}
