// Every function of real Lua programs builds IR that passes the verifier, also after folding and
// after cloning blocks, and every instruction the compiler emits has a translation of its own, the
// builtin fast calls included: only the instructions that the interpreter alone runs may hand
// themselves to it with a bare exit.

#include "IrCorpusFunctions.h"
#include "Vorn/Test/IrVerifier.h"

#include "Vorn/IrUtils.h"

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

bool mayLeaveWithBareExit(VornOpcode op)
{
    return op == VOP_NEWCLASSMEMBER;
}

// Copies every bytecode block that ends in a jump into a new block of its own, as the
// linear-block optimization does, so that the verifier sees cloned instructions too.
void cloneJumpingBlocks(IrBuilder& build)
{
    size_t count = build.function.blocks.size();
    for (uint32_t b = 0; b < count; ++b)
    {
        const IrBlock& block = build.function.blocks[b];
        if (block.kind != IrBlockKind::Bytecode || block.start == kNoIndex || build.function.instructions[block.finish].cmd != IrCmd::JUMP)
            continue;
        IrOp copy = build.block(IrBlockKind::Linear);
        build.beginBlock(copy);
        build.clone({b}, false);
    }
}

void expectSound(IrBuilder& build)
{
    EXPECT_EQ(verifyIr(build.function), std::vector<std::string>{});
    EXPECT_EQ(foldTwiceAndCompare(build), std::vector<std::string>{});
    EXPECT_EQ(verifyIr(build.function), std::vector<std::string>{}) << "after folding";
    cloneJumpingBlocks(build);
    EXPECT_EQ(verifyIr(build.function), std::vector<std::string>{}) << "after cloning";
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

void expectTranslatesSoundly(IrBuilder& build)
{
    EXPECT_EQ(untranslatedOpcodes(build.function.proto, build.function), std::set<std::string>{});
    expectSound(build);
}

void expectEveryOpcodeTranslates(const std::vector<fs::path>& files)
{
    size_t functionCount = forEachCorpusFunction(files, [](IrBuilder& build, Proto*) { expectTranslatesSoundly(build); });

    EXPECT_GT(functionCount, 0u);
}

TEST(IrCorpus, OwnLuaSourcesTranslateEveryOpcode)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();

    expectEveryOpcodeTranslates(files);
}

// A fast call through a local alias of a library table looks the builtin up in its fallback
// stream, whose field access continues in a fallback block of its own.
TEST(IrCorpus, FastCallsThroughLocalLibraryAliases)
{
    const char* const sources[] = {
        "local t = table t.insert()",
        "local string = string return string.char(65)",
        "local table = table local t = {} table.insert(t, 1, 2)",
    };
    for (const char* source : sources)
    {
        SCOPED_TRACE(source);
        forEachFunctionIr(source, "=test", expectTranslatesSoundly);
    }
}

// A builtin's constant argument that is not a number still gets its tag checked, read from the
// constant itself.
TEST(IrCorpus, FastCallsWithConstantsThatAreNotNumbers)
{
    const char* const sources[] = {
        "return bit32.band(2^32, not -1)",
        "return math.max(1, 'x')",
        "local x = ... return math.min(x, true)",
    };
    for (const char* source : sources)
    {
        SCOPED_TRACE(source);
        forEachFunctionIr(source, "=test", expectTranslatesSoundly);
    }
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
