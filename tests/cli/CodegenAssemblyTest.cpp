/*
 * Checks how a driver output format becomes assembly options, and how a bytecode blob is accepted
 * or refused when a listing is asked for. The first test runs a table of native formats through
 * getAssemblyOptions; the second compiles small sources and hands the blobs to getCodegenAssembly,
 * where an empty string means success and nullopt means the blob did not load.
 */
#include "CodegenAssembly.h"

#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <string>

using Vorn::CodeGen::AssemblyOptions;

namespace
{

TEST(CodegenAssembly, OptionsFollowTheMode)
{
    // A row pairs a format with the six switches it must produce, in the order of the fields, so a
    // new field needs a value in each row.
    struct Case
    {
        CompileFormat format;
        bool outputBinary, includeAssembly, includeIr, includeOutlinedCode, includeIrTypes, includeRegSpills;
    } cases[] = {
        {CompileFormat::Codegen, false, true, true, false, true, true},
        {CompileFormat::CodegenAsm, false, true, false, false, false, true},
        {CompileFormat::CodegenIr, false, false, true, false, true, true},
        {CompileFormat::CodegenVerbose, false, true, true, true, true, true},
        {CompileFormat::CodegenNull, true, false, false, false, false, false},
    };

    DriverSettings settings;
    settings.target = AssemblyOptions::X64_SystemV;
    // Needed for the true values in the includeRegSpills column; CodegenNull must still turn the
    // switch off although the setting is on.
    settings.globalOptions.dumpRegSpills = true;
    Vorn::BytecodeBuilder bytecode;

    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.format));
        EXPECT_TRUE(isNativeFormat(c.format));

        AssemblyOptions options = getAssemblyOptions(c.format, settings, bytecode);
        EXPECT_EQ(options.target, AssemblyOptions::X64_SystemV);
        EXPECT_EQ(options.compilationOptions.flags, uint32_t(Vorn::CodeGen::CodeGenFlags::ColdFunctions));
        EXPECT_EQ(options.outputBinary, c.outputBinary);
        EXPECT_EQ(options.includeAssembly, c.includeAssembly);
        EXPECT_EQ(options.includeIr, c.includeIr);
        EXPECT_EQ(options.includeOutlinedCode, c.includeOutlinedCode);
        EXPECT_EQ(options.includeIrTypes, c.includeIrTypes);
        EXPECT_EQ(options.includeRegSpills, c.includeRegSpills);
        EXPECT_EQ(options.includeIrPrefix, Vorn::CodeGen::IncludeIrPrefix::Yes);
        EXPECT_EQ(options.includeRegFlowInfo, Vorn::CodeGen::IncludeRegFlowInfo::Yes);
        // The address itself is compared, so the builder has to outlive the options that point to
        // it.
        EXPECT_EQ(options.annotatorContext, &bytecode);
    }

    for (CompileFormat format : {CompileFormat::Text, CompileFormat::Binary, CompileFormat::Remarks, CompileFormat::Null})
        EXPECT_FALSE(isNativeFormat(format));
}

TEST(CodegenAssembly, LoadsTheBlobAndRefusesOneThatDoesNotLoad)
{
    AssemblyOptions options;
    std::string blob = Vorn::compile("local function f(x) return x * 2 end return f(21)");

    // the listing stays empty until there is a native code generator
    EXPECT_EQ(getCodegenAssembly("a.lua", blob, options, nullptr), std::string());

    // Four ways to fail: no bytes at all, a good blob without its last byte, two stray bytes, and
    // what compile returns for source that does not parse, which is still a string and not an
    // exception.
    for (std::string broken : {std::string(), blob.substr(0, blob.size() - 1), std::string("\x0d\x03", 2), Vorn::compile("local =")})
        EXPECT_EQ(getCodegenAssembly("a.lua", broken, options, nullptr), std::nullopt);
}

} // namespace
