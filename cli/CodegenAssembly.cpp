/*
 * Turns a module's bytecode into native code or a listing of it. The format and the driver's
 * settings become generator options, and these go with the blob to a function that loads it into a
 * short-lived Lua state and runs the generator there. The options carry a plain pointer to the
 * bytecode builder, which a callback uses during generation, so the builder must stay alive until
 * that call returns.
 */
#include "CodegenAssembly.h"

#include "Vorn/BytecodeBuilder.h"

#include "lua.h"
#include "lualib.h"

#include <stdio.h>

#include <memory>

using Vorn::CodeGen::AssemblyOptions;

bool isNativeFormat(CompileFormat format)
{
    switch (format)
    {
    case CompileFormat::Codegen:
    case CompileFormat::CodegenAsm:
    case CompileFormat::CodegenIr:
    case CompileFormat::CodegenVerbose:
    case CompileFormat::CodegenNull:
        return true;
    default:
        return false;
    }
}

// context must be the builder stored by getAssemblyOptions, since the cast can't check it.
static void annotateInstruction(void* context, std::string& text, int fid, int instpos)
{
    static_cast<const Vorn::BytecodeBuilder*>(context)->annotateInstruction(text, uint32_t(fid), uint32_t(instpos));
}

AssemblyOptions getAssemblyOptions(CompileFormat format, const DriverSettings& settings, const Vorn::BytecodeBuilder& bytecode)
{
    // Raw code rules out the text parts. Of the listings, CodegenAsm leaves out the IR and
    // CodegenIr the assembly, while Codegen and CodegenVerbose have both.
    bool binary = format == CompileFormat::CodegenNull;

    AssemblyOptions options;
    options.target = settings.target;
    options.compilationOptions.flags = uint32_t(Vorn::CodeGen::CodeGenFlags::ColdFunctions);
    options.outputBinary = binary;
    options.includeAssembly = format != CompileFormat::CodegenIr && !binary;
    options.includeIr = format != CompileFormat::CodegenAsm && !binary;
    options.includeOutlinedCode = format == CompileFormat::CodegenVerbose;
    options.includeIrTypes = options.includeIr;
    options.includeRegSpills = settings.globalOptions.dumpRegSpills && !binary;
    options.includeIrPrefix = Vorn::CodeGen::IncludeIrPrefix::Yes;
    options.includeUseInfo = Vorn::CodeGen::IncludeUseInfo::Yes;
    options.includeCfgInfo = Vorn::CodeGen::IncludeCfgInfo::Yes;
    options.includeRegFlowInfo = Vorn::CodeGen::IncludeRegFlowInfo::Yes;
    options.annotator = annotateInstruction;
    // The const is cast away only to fit the field; annotateInstruction puts it back before use.
    options.annotatorContext = const_cast<Vorn::BytecodeBuilder*>(&bytecode);
    return options;
}

std::optional<std::string> getCodegenAssembly(
    const char* name, const std::string& bytecode, AssemblyOptions options, Vorn::CodeGen::LoweringStats* stats)
{
    // closed on every path, also when the generator throws
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
    if (!state)
        return std::nullopt;

    if (vorn_load(state.get(), name, bytecode.data(), bytecode.size(), 0) != 0)
    {
        fprintf(stderr, "Error loading bytecode %s\n", name);
        return std::nullopt;
    }

    // Index -1 is the stack top, where the load left the module's function.
    std::optional<std::string> result = Vorn::CodeGen::tryGetAssembly(state.get(), -1, options, stats);
    if (!result)
        fprintf(stderr, "Error finalizing native code %s\n", name);
    return result;
}
