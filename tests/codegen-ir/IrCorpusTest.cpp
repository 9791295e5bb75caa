// Every function of real Lua programs builds well-formed IR, and every instruction the compiler
// emits has a translation of its own, the builtin fast calls included: only the instructions that
// the interpreter alone runs may hand themselves to it with a bare exit.

#include "../LuaCorpus.h"

#include "Vorn/Compiler.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrUtils.h"

#include "lua.h"
#include "lualib.h"
#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace Vorn::LuaCorpus;

namespace Vorn
{
namespace CodeGen
{
namespace
{

void collectFunctions(Proto* proto, std::vector<Proto*>& functions)
{
    functions.push_back(proto);
    for (int i = 0; i < proto->sizep; ++i)
        collectFunctions(proto->p[i], functions);
}

bool mayLeaveWithBareExit(VornOpcode op)
{
    return op == VOP_NEWCLASSMEMBER;
}

// What is wrong with the blocks: one begun without a terminator at its end or with one inside,
// or one that an operand names and that was never begun.
std::set<std::string> malformedBlocks(const IrFunction& function)
{
    std::set<std::string> problems;

    for (size_t b = 0; b < function.blocks.size(); ++b)
    {
        const IrBlock& block = function.blocks[b];
        if (block.start == kNoIndex)
            continue;

        if (block.finish == kNoIndex || block.finish < block.start)
        {
            problems.insert("block " + std::to_string(b) + " has no terminator");
            continue;
        }

        for (uint32_t i = block.start; i < block.finish; ++i)
            if (isBlockTerminator(function.instructions[i].cmd))
                problems.insert("block " + std::to_string(b) + " has a terminator before its end");
    }

    for (const IrInst& inst : function.instructions)
        for (const IrOp& op : inst.ops)
            if (op.kind == IrOpKind::Block && function.blocks[op.index].start == kNoIndex)
                problems.insert("block " + std::to_string(op.index) + " is a target but was never begun");

    return problems;
}

// The names of the opcodes whose instruction left for the interpreter with a bare exit.
std::set<std::string> untranslatedOpcodes(Proto* proto, const IrFunction& function)
{
    std::set<std::string> untranslated;
    for (const IrInst& inst : function.instructions)
    {
        if (inst.cmd != IrCmd::JUMP || inst.ops[0].kind != IrOpKind::VmExit || inst.ops[0].index >= uint32_t(proto->sizecode))
            continue;

        VornOpcode op = VornOpcode(INSN_OP(proto->code[inst.ops[0].index]));
        if (!mayLeaveWithBareExit(op))
            untranslated.insert("opcode " + std::to_string(int(op)));
    }
    return untranslated;
}

void expectEveryOpcodeTranslates(const std::vector<fs::path>& files)
{
    std::set<fs::path> seen;
    size_t functionCount = 0;

    for (const fs::path& file : files)
    {
        // The packages install some files several times through links.
        if (!seen.insert(fs::canonical(file)).second)
            continue;

        SCOPED_TRACE(file.string());
        std::string source = readWhole(file);

        for (int optimization = 0; optimization <= 2; ++optimization)
        {
            SCOPED_TRACE("-O" + std::to_string(optimization));
            CompileOptions options;
            options.optimizationLevel = optimization;
            options.typeInfoLevel = 1;
            std::string blob = compile(source, options);

            lua_State* L = luaL_newstate();
            ASSERT_EQ(vorn_load(L, ("@" + file.string()).c_str(), blob.data(), blob.size(), 0), 0) << lua_tostring(L, -1);

            std::vector<Proto*> functions;
            collectFunctions(clvalue(L->top - 1)->l.p, functions);
            functionCount += functions.size();

            for (Proto* proto : functions)
            {
                HostIrHooks hooks;
                IrBuilder build(hooks);
                build.buildFunctionIr(proto);

                EXPECT_EQ(untranslatedOpcodes(proto, build.function), std::set<std::string>{}) << "function at line " << proto->linedefined;
                EXPECT_EQ(malformedBlocks(build.function), std::set<std::string>{}) << "function at line " << proto->linedefined;
            }

            lua_close(L);
        }
    }

    EXPECT_GT(functionCount, 0u);
}

TEST(IrCorpus, OwnLuaSourcesTranslateEveryOpcode)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();

    expectEveryOpcodeTranslates(files);
}

TEST(IrCorpus, DebianLuaPackagesTranslateEveryOpcode)
{
    std::string skipReason;
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    if (!files)
        GTEST_SKIP() << skipReason;

    expectEveryOpcodeTranslates(*files);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
