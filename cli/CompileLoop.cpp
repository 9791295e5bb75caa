#include "CompileLoop.h"

#include "CodegenAssembly.h"
#include "CompileStats.h"
#include "FileUtils.h"
#include "StandardOutput.h"

#include "Vorn/Allocator.h"
#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Compiler.h"
#include "Vorn/Lexer.h"
#include "Vorn/Parser.h"
#include "Vorn/TimeTrace.h"

#include <errno.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using Vorn::CodeGen::FunctionStatsFlags;

namespace
{

bool keepsPerFileStats(RecordStats recordStats)
{
    return recordStats == RecordStats::File || recordStats == RecordStats::Function;
}

uint32_t getFunctionStatsFlags(const DriverSettings& settings)
{
    uint32_t flags = 0;

    if (settings.recordStats == RecordStats::Function)
        flags |= uint32_t(FunctionStatsFlags::Enable);
    if (settings.bytecodeSummary)
        flags |= uint32_t(FunctionStatsFlags::BytecodeSummary);

    return flags;
}

void reportError(const char* name, const Vorn::ParseError& error)
{
    const Vorn::Position& begin = error.getLocation().begin;
    fprintf(stderr, "%s(%d,%d): SyntaxError: %s\n", name, int(begin.line + 1), int(begin.column + 1), error.what());
}

void reportError(const char* name, const Vorn::CompileError& error)
{
    const Vorn::Position& begin = error.getLocation().begin;
    fprintf(stderr, "%s(%d,%d): CompileError: %s\n", name, int(begin.line + 1), int(begin.column + 1), error.what());
}

uint32_t getDumpFlags(const DriverSettings& settings)
{
    using Vorn::BytecodeBuilder;

    switch (settings.format())
    {
    case CompileFormat::Text:
        return BytecodeBuilder::DumpCode | BytecodeBuilder::DumpSource | BytecodeBuilder::DumpLocals | BytecodeBuilder::DumpRemarks |
            BytecodeBuilder::DumpTypes | (settings.dumpConstants ? BytecodeBuilder::DumpConstants : 0);
    case CompileFormat::Remarks:
        return BytecodeBuilder::DumpSource | BytecodeBuilder::DumpRemarks;
    case CompileFormat::Codegen:
    case CompileFormat::CodegenAsm:
    case CompileFormat::CodegenIr:
    case CompileFormat::CodegenVerbose:
        return BytecodeBuilder::DumpCode | BytecodeBuilder::DumpSource | BytecodeBuilder::DumpLocals | BytecodeBuilder::DumpRemarks;
    default:
        return 0;
    }
}

void writeFileOutput(CompileFormat format, const Vorn::BytecodeBuilder& bytecode)
{
    if (format == CompileFormat::Text)
        writeOutput(bytecode.dumpEverything());
    else if (format == CompileFormat::Remarks)
        writeOutput(bytecode.dumpSourceRemarks());
    else if (format == CompileFormat::Binary)
        writeOutput(bytecode.getBytecode());
}

// The compiler's own blob failing to load, or its code not fitting the assembler, fails the file.
bool writeNativeOutput(const std::string& path, const DriverSettings& settings, const Vorn::BytecodeBuilder& bytecode, CompileStats& stats)
{
    CompileFormat format = settings.format();
    double start = Vorn::TimeTrace::getClock();

    std::optional<std::string> output =
        getCodegenAssembly(path.c_str(), bytecode.getBytecode(), getAssemblyOptions(format, settings, bytecode), &stats.lowerStats);

    stats.codegenTime += Vorn::TimeTrace::getClock() - start;

    if (!output)
        return false;

    if (format == CompileFormat::CodegenNull)
        stats.codegen += output->size();
    else
        writeOutput(*output);

    return true;
}

// Only sizes the module-wide maps of a compilation: real code runs about 30 bytes a line.
static size_t expectedLines(size_t sourceSize)
{
    return sourceSize / 30 + 1;
}

// Compiles the file into `bytecode`; returns false when it failed. The tree lives in `allocator`, which
// is reset here, so each file's tree is gone before the next is parsed while the arena's pages are reused.
bool compileSource(
    const std::string& path, const DriverSettings& settings, Vorn::Allocator& allocator, Vorn::BytecodeBuilder& bytecode, CompileStats& stats)
{
    const GlobalOptions& options = settings.globalOptions;

    double readStart = Vorn::TimeTrace::getClock();

    std::optional<std::string> source = readFile(path);
    if (!source)
    {
        fprintf(stderr, "Error opening %s\n", path.c_str());
        return false;
    }

    double readEnd = Vorn::TimeTrace::getClock();
    stats.readTime += readEnd - readStart;

    // Only listings read the source lines, and a parse-only run prints none, so it skips the copy.
    if (uint32_t dumpFlags = getDumpFlags(settings); dumpFlags && !options.onlyParse)
    {
        bytecode.setDumpFlags(dumpFlags);
        bytecode.setDumpSource(*source);
    }

    double parseStart = Vorn::TimeTrace::getClock();
    stats.miscTime += parseStart - readEnd;

    try
    {
        allocator.reset();
        Vorn::AstNameTable names(allocator);

        Vorn::ParseOptions parseOptions;
        parseOptions.storeCstData = options.parseCst;

        // The module walk keeps pace with the parser, so its time counts as parsing.
        std::optional<Vorn::ModuleCompilation> compilation;
        if (!options.onlyParse)
        {
            compilation.emplace(bytecode, names, getCompileOptions(options), expectedLines(source->size()));
            parseOptions.onTopLevelStatement = [&compilation](Vorn::AstStat* stat, const std::vector<Vorn::HotComment>& hotcomments) {
                compilation->walk(stat, hotcomments);
            };
        }

        Vorn::ParseResult result = Vorn::Parser::parse(source->data(), source->size(), names, allocator, parseOptions);

        if (!result.errors.empty())
            throw Vorn::ParseErrors(result.errors);

        stats.lines += result.lines;

        // Nothing reads the text once it is parsed (the tree and the listing hold copies of what they need), so it
        // is let go before the compile, whose peak it would raise by its whole size.
        source.reset();

        double compileStart = Vorn::TimeTrace::getClock();
        stats.parseTime += compileStart - parseStart;

        if (!compilation)
            return true;

        compilation->finish(result);

        stats.bytecode += bytecode.getBytecode().size();
        stats.bytecodeInstructionCount = bytecode.getTotalInstructionCount();
        stats.compileTime += Vorn::TimeTrace::getClock() - compileStart;
        return true;
    }
    catch (const Vorn::ParseErrors& errors)
    {
        for (const Vorn::ParseError& error : errors.getErrors())
            reportError(path.c_str(), error);

        return false;
    }
    catch (const Vorn::CompileError& error)
    {
        reportError(path.c_str(), error);
        return false;
    }
}

// Returns false when the file failed.
bool compileFile(const std::string& path, const DriverSettings& settings, Vorn::Allocator& sharedArena, CompileStats& stats)
{
    CompileFormat format = settings.format();
    Vorn::BytecodeBuilder bytecode;
    bool compiled = false;

    // The code generator reads only the blob, so the tree goes before it runs: a native mode parses
    // into an arena of the file's own, whose pages would otherwise add to the generator's peak.
    if (isNativeFormat(format))
    {
        Vorn::Allocator fileArena;
        compiled = compileSource(path, settings, fileArena, bytecode, stats);
    }
    else
    {
        compiled = compileSource(path, settings, sharedArena, bytecode, stats);
    }

    if (!compiled || settings.globalOptions.onlyParse)
        return compiled;

    writeFileOutput(format, bytecode);
    return !isNativeFormat(format) || writeNativeOutput(path, settings, bytecode, stats);
}

void printSummary(CompileFormat format, const CompileStats& totals)
{
    if (format == CompileFormat::CodegenNull)
    {
        double ratio = totals.bytecode == 0 ? 0.0 : double(totals.codegen) / double(totals.bytecode);

        printOutput("Compiled %zu KLOC into %zu KB bytecode => %zu KB native code (%.2fx) (read %.2fs, parse %.2fs, compile %.2fs, codegen %.2fs)\n",
            totals.lines / 1000, totals.bytecode / 1024, totals.codegen / 1024, ratio, totals.readTime, totals.parseTime, totals.compileTime,
            totals.codegenTime);

        const Vorn::CodeGen::LoweringStats& lowering = totals.lowerStats;
        printOutput("Lowering: regalloc failed: %d, lowering failed %d; spills to stack: %d, spills to restore: %d, max spill slot %u\n",
            lowering.regAllocErrors, lowering.loweringErrors, lowering.spillsToSlot, lowering.spillsToRestore, lowering.maxSpillSlotsUsed);
    }
    else if (format == CompileFormat::Null)
    {
        printOutput("Compiled %zu KLOC into %zu KB bytecode (read %.2fs, parse %.2fs, compile %.2fs)\n", totals.lines / 1000, totals.bytecode / 1024,
            totals.readTime, totals.parseTime, totals.compileTime);
    }
}

void serializePerFileStats(FILE* file, const std::vector<std::string>& files, const std::vector<CompileStats>& perFileStats)
{
    fprintf(file, "{\n");

    for (size_t i = 0; i < files.size(); ++i)
    {
        fprintf(file, "    \"%s\": ", escapeFilename(files[i]).c_str());
        serializeCompileStats(file, perFileStats[i]);
        fprintf(file, "%s", i + 1 < files.size() ? ",\n" : "\n");
    }

    fprintf(file, "}");
}

// Returns false when the file can't be opened or written.
bool writeStatsFile(
    const DriverSettings& settings, const std::vector<std::string>& files, const CompileStats& totals, const std::vector<CompileStats>& perFileStats)
{
    const char* name = settings.statsFile.c_str();

    FILE* file = fopen(name, "w");
    if (!file)
    {
        fprintf(stderr, "Unable to open '%s'\n", name);
        return false;
    }

    if (settings.recordStats == RecordStats::Total)
        serializeCompileStats(file, totals);
    else
        serializePerFileStats(file, files, perFileStats);

    // The writes are buffered, so a full disk may only show when the file is closed.
    bool failed = ferror(file) != 0;
    int error = errno;
    if (fclose(file) != 0 && !failed)
    {
        failed = true;
        error = errno;
    }

    if (failed)
    {
        fprintf(stderr, "Unable to write '%s': %s\n", name, strerror(error));
        return false;
    }

    return true;
}

} // namespace

Vorn::CompileOptions getCompileOptions(const GlobalOptions& options)
{
    Vorn::CompileOptions result;
    result.optimizationLevel = options.optimizationLevel;
    result.debugLevel = options.debugLevel;
    result.typeInfoLevel = options.typeInfoLevel;
    result.vectorLib = options.vectorLib;
    result.vectorCtor = options.vectorCtor;
    result.vectorType = options.vectorType;
    return result;
}

int compileFiles(int argc, char** argv, const DriverSettings& settings)
{
    const std::vector<std::string> files = getSourceFiles(argc, argv);
    const uint32_t functionStatsFlags = getFunctionStatsFlags(settings);

    CompileStats totals;
    std::vector<CompileStats> perFileStats;

    if (keepsPerFileStats(settings.recordStats))
        perFileStats.reserve(files.size());

    size_t failures = 0;
    Vorn::Allocator sharedArena;

    for (const std::string& path : files)
    {
        CompileStats fileStats;
        fileStats.lowerStats.functionStatsFlags = functionStatsFlags;

        if (!compileFile(path, settings, sharedArena, fileStats))
            failures++;

        totals.accumulate(fileStats);

        // Failed files get their record too, so the records line up with the file list
        if (keepsPerFileStats(settings.recordStats))
            perFileStats.push_back(std::move(fileStats));
    }

    printSummary(settings.format(), totals);

    bool statsWritten = settings.recordStats == RecordStats::None || writeStatsFile(settings, files, totals, perFileStats);

    return failures == 0 && statsWritten ? 0 : 1;
}
