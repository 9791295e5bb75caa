// Every IR command lowers: over the functions of real Lua programs, optimized as the pipeline does,
// the IR of the listing tables and small fixtures for what neither reaches, each command is lowered
// at least once without a lowering or allocation error, and emits code.
#include "LoweringFixtureA64.h"

#include "../LuaCorpus.h"
#include "../common/ScopedFlag.h"
#include "Vorn/Test/LoadedFunction.h"

#include "Vorn/Bytecode.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"

#include "lobject.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

// Lowers IR from two sources into one shared tally and then demands that the tally has no gaps.
// lowerCorpus compiles Lua files and optimizes each function, while the fixture lambdas build
// small IR functions by hand; both hand their result to lowerFunction. There an observer, called
// around each instruction, records the command and the growth of the code buffer in Coverage.
// Errors are reported as they occur, but the check for missing commands has to come last, since it
// is the sum of both sources that must be complete. The generated code is measured and dropped,
// not run.
VORN_FASTFLAG(VornCodegenSubstituteReplacements)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;
using namespace Vorn::LuaCorpus;

namespace
{

// Coverage is indexed directly by a command's numeric value, so this must be one more than the
// highest value that gets lowered. A command numbered after JUMP_CMP_PROTOID would index past the
// end of both vectors.
constexpr size_t kCommandCount = size_t(IrCmd::JUMP_CMP_PROTOID) + 1;

// Per command: how often it was lowered, and the most instruction words one lowering emitted
struct Coverage
{
    std::vector<unsigned> lowered = std::vector<unsigned>(kCommandCount);
    std::vector<uint32_t> words = std::vector<uint32_t>(kCommandCount);
};

// Lowers the blocks in the given order as the driver does; false, with the failing command named,
// on an error.
bool lowerFunction(IrFunction& function, const std::vector<uint32_t>& order, Coverage& coverage, std::string& failure)
{
    struct Observer : LoweringObserver
    {
        Coverage& coverage;
        AssemblyBuilderA64& build;
        // Still NOP if lowering fails before the first instruction is reached; otherwise it holds
        // the last command begun, which is what the failure message names.
        IrCmd cmd = IrCmd::NOP;
        uint32_t before = 0;

        void beforeInst(const IrInst& inst, uint32_t)
        {
            // The command is remembered here rather than read again in afterInst, and it has to
            // outlive the callback because lowerFunction reads it after an error.
            cmd = inst.cmd;
            before = build.getCodeSize();
        }
        void afterInst(const IrInst&, uint32_t)
        {
            coverage.lowered[size_t(cmd)]++;
            // The maximum is kept, so a lowering that needs no code does not hide one that did.
            // Sizes of 0, 2 and 1 words for the same command leave 2 here.
            coverage.words[size_t(cmd)] = std::max(coverage.words[size_t(cmd)], build.getCodeSize() - before);
        }
    };

    // Has to run before lowering and with the same block order that lowerImpl gets below, because
    // last uses are positions along that order.
    updateLastUseLocations(function, order);

    // Each function gets a new builder, helpers and lowering, so labels, code size and error state
    // do not carry over from the function before. Text logging is off, as just the code size is of
    // interest.
    AssemblyBuilderA64 build(nullptr, false, 0);
    ModuleHelpers helpers;
    IrLoweringA64 lowering(nullptr, build, helpers, function, nullptr);
    // The empty braces initialize the LoweringObserver base; the two references follow, and cmd
    // and before keep their defaults.
    Observer observer{{}, coverage, build};
    if (lowerImpl<BackendA64>(nullptr, build, lowering, function, order, 0, AssemblyOptions{}, observer))
        return true;
    failure = getCmdName(observer.cmd);
    return false;
}

void lowerCorpus(const std::vector<fs::path>& files, Coverage& coverage)
{
    // Keyed by canonical path, so a file reached through a symbolic link, or found in both
    // corpora, is compiled once. fs::canonical throws if the path does not exist.
    std::set<fs::path> seen;
    for (const fs::path& file : files)
    {
        if (!seen.insert(fs::canonical(file)).second)
            continue;
        SCOPED_TRACE(file.string());
        forEachFunctionIr(readWhole(file), "@" + file.string(), [&](IrBuilder& build) {
            // Blocks without uses go first, then the control flow information is computed for what
            // remains, and constant propagation runs on that. The block order is taken after all
            // three, so it describes the function as it is about to be lowered.
            killUnusedBlocks(build.function);
            computeCfgInfo(build.function);
            constPropInBlockChains(build);

            std::string failure;
            // A non-fatal expectation: one failing function is reported with its command and the
            // file's trace, and the remaining functions still add to the coverage.
            EXPECT_TRUE(lowerFunction(build.function, getSortedBlockOrder(build.function), coverage, failure)) << failure;
        });
    }
}

using F = LoweringFixtureA64;

// The commands a compiled program does not reach here: the host's vector and userdata operations,
// buffer accesses at constant offsets and the like
const std::function<void(F& f)> kFixtures[] = {
    [](F& f) {
        // One loaded pointer serves as the operand of every access here, even for the userdata tag
        // check at the end. Nothing is executed, so the operand needs the right kind of register
        // and not a real object behind it.
        IrOp buffer = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)});
        IrOp tag = f.constTag(LUA_TBUFFER);
        // Commands are grouped in loops by operand shape. The reads share pointer, offset and tag,
        // whereas the writes are spelled out because the value operand changes between int, double
        // and int64.
        for (IrCmd read : {IrCmd::BUFFER_READI8, IrCmd::BUFFER_READU8, IrCmd::BUFFER_READI16, IrCmd::BUFFER_READU16, IrCmd::BUFFER_READI32,
                 IrCmd::BUFFER_READF32, IrCmd::BUFFER_READF64, IrCmd::BUFFER_READI64})
            f.inst(read, {buffer, f.constInt(4), tag});
        f.inst(IrCmd::BUFFER_WRITEI8, {buffer, f.constInt(0), f.constInt(1), tag});
        f.inst(IrCmd::BUFFER_WRITEI16, {buffer, f.constInt(0), f.constInt(1), tag});
        f.inst(IrCmd::BUFFER_WRITEI32, {buffer, f.constInt(0), f.constInt(1), tag});
        f.inst(IrCmd::BUFFER_WRITEF32, {buffer, f.constInt(0), f.constDouble(1.0), tag});
        f.inst(IrCmd::BUFFER_WRITEF64, {buffer, f.constInt(0), f.constDouble(1.0), tag});
        f.inst(IrCmd::BUFFER_WRITEI64, {buffer, f.constInt(0), f.constInt64(1), tag});
        f.inst(IrCmd::CHECK_BUFFER_LEN, {buffer, f.constInt(0), f.constInt(0), f.constInt(8), {IrOpKind::Undef, 0}, F::vmExit(1)});
        f.inst(IrCmd::CHECK_USERDATA_TAG, {buffer, f.constInt(3), F::vmExit(1)});
    },
    [](F& f) {
        IrOp x = f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)});
        for (IrCmd cmd : {IrCmd::BITAND_INT64, IrCmd::BITXOR_INT64, IrCmd::BITOR_INT64, IrCmd::BITLSHIFT_INT64, IrCmd::BITRSHIFT_INT64,
                 IrCmd::BITARSHIFT_INT64, IrCmd::BITLROTATE_INT64, IrCmd::BITRROTATE_INT64})
            f.inst(cmd, {x, x});
        // These take a single operand, unlike the binary group above, and so need a loop of their
        // own.
        for (IrCmd cmd : {IrCmd::BITNOT_INT64, IrCmd::BITCOUNTLZ_INT64, IrCmd::BITCOUNTRZ_INT64, IrCmd::BYTESWAP_INT64})
            f.inst(cmd, {x});
        f.inst(IrCmd::CHECK_CMP_INT64, {x, f.constInt64(3), {IrOpKind::Condition, uint32_t(IrCondition::Lt)}, F::vmExit(1)});
        f.inst(IrCmd::CHECK_DIV_INT64, {x, x, F::vmExit(1)});
    },
    [](F& f) {
        IrOp value = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
        f.inst(IrCmd::SET_UPVALUE, {{IrOpKind::VmUpvalue, 0}, value, {IrOpKind::Undef, 0}});
        f.inst(IrCmd::FINDUPVAL, {F::vmReg(2)});
        f.inst(IrCmd::GET_TYPEOF, {F::vmReg(2)});
        f.inst(IrCmd::COVERAGE, {f.constUint(1)});
        f.inst(IrCmd::DO_LEN, {F::vmReg(1), F::vmReg(2)});
        f.inst(IrCmd::FALLBACK_GETVARARGS, {f.constUint(1), F::vmReg(2), f.constInt(-1)});
        f.inst(IrCmd::FASTCALL, {f.constUint(VBF_MATH_FREXP), F::vmReg(1), F::vmReg(2), f.constInt(2)});
        IrOp object = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(3)});
        f.inst(IrCmd::BARRIER_OBJ, {object, F::vmReg(1), {IrOpKind::Undef, 0}});
        f.inst(IrCmd::CHECK_NODE_VALUE, {object, F::vmExit(1)});
        f.inst(IrCmd::STRING_LEN, {object});
        f.inst(IrCmd::NEW_USERDATA, {f.constInt(16), f.constInt(1)});
    },
    [](F& f) {
        IrOp x = f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)});
        IrOp y = f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)});
        for (IrCmd cmd : {IrCmd::ADD_INT64, IrCmd::SUB_INT64, IrCmd::MUL_INT64, IrCmd::DIV_INT64, IrCmd::IDIV_INT64, IrCmd::UDIV_INT64,
                 IrCmd::REM_INT64, IrCmd::UREM_INT64, IrCmd::MOD_INT64})
            f.inst(cmd, {x, y});
        f.inst(IrCmd::SELECT_INT64, {x, y, x, y, {IrOpKind::Condition, uint32_t(IrCondition::Lt)}});
        // The inner inst call is evaluated before the outer one, so the conversion is appended to
        // the block ahead of the store that uses it.
        f.inst(IrCmd::STORE_INT64, {F::vmReg(2), f.inst(IrCmd::INT64_TO_NUM, {x})});
    },
    [](F& f) {
        IrOp n = f.inst(IrCmd::LOAD_INT, {F::vmReg(0)});
        for (IrCmd cmd : {IrCmd::SEXTI8_INT, IrCmd::SEXTI16_INT, IrCmd::UINT_TO_NUM, IrCmd::UINT_TO_FLOAT, IrCmd::BITNOT_UINT, IrCmd::BITCOUNTLZ_UINT,
                 IrCmd::BITCOUNTRZ_UINT, IrCmd::BYTESWAP_UINT})
            f.inst(cmd, {n});
        for (IrCmd cmd : {IrCmd::BITAND_UINT, IrCmd::BITXOR_UINT, IrCmd::BITOR_UINT, IrCmd::BITLSHIFT_UINT, IrCmd::BITRSHIFT_UINT,
                 IrCmd::BITARSHIFT_UINT, IrCmd::BITLROTATE_UINT, IrCmd::BITRROTATE_UINT})
            f.inst(cmd, {n, n});
        f.inst(IrCmd::TRUNCATE_UINT, {f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)})});
    },
    [](F& f) {
        IrOp d = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
        f.inst(IrCmd::IDIV_NUM, {d, d});
        f.inst(IrCmd::SELECT_NUM, {d, d, d, d});
        for (IrCmd cmd : {IrCmd::ROUND_NUM, IrCmd::SQRT_NUM, IrCmd::NUM_TO_INT, IrCmd::NUM_TO_INT64, IrCmd::NUM_TO_FLOAT})
            f.inst(cmd, {d});
        IrOp s = f.inst(IrCmd::LOAD_FLOAT, {F::vmReg(1), f.constInt(0)});
        for (IrCmd cmd : {IrCmd::ADD_FLOAT, IrCmd::SUB_FLOAT, IrCmd::MUL_FLOAT, IrCmd::DIV_FLOAT, IrCmd::MIN_FLOAT, IrCmd::MAX_FLOAT})
            f.inst(cmd, {s, s});
        for (IrCmd cmd :
            {IrCmd::UNM_FLOAT, IrCmd::FLOOR_FLOAT, IrCmd::CEIL_FLOAT, IrCmd::SQRT_FLOAT, IrCmd::ABS_FLOAT, IrCmd::SIGN_FLOAT, IrCmd::FLOAT_TO_NUM})
            f.inst(cmd, {s});
        IrOp v = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(2)});
        for (IrCmd cmd :
            {IrCmd::ADD_VEC, IrCmd::SUB_VEC, IrCmd::MUL_VEC, IrCmd::DIV_VEC, IrCmd::IDIV_VEC, IrCmd::MIN_VEC, IrCmd::MAX_VEC, IrCmd::DOT_VEC})
            f.inst(cmd, {v, v});
        for (IrCmd cmd : {IrCmd::UNM_VEC, IrCmd::FLOOR_VEC, IrCmd::CEIL_VEC, IrCmd::ABS_VEC})
            f.inst(cmd, {v});
        // Both blocks must exist before the jump, as it takes them as operands. The jump ends the
        // current block, and the loop below then opens each target and gives it a NOP so that
        // neither stays empty.
        IrOp same = f.block(IrBlockKind::Internal);
        IrOp other = f.block(IrBlockKind::Internal);
        f.inst(IrCmd::JUMP_CMP_FLOAT, {s, s, {IrOpKind::Condition, uint32_t(IrCondition::Lt)}, same, other});
        for (IrOp block : {same, other})
        {
            f.begin(block);
            f.inst(IrCmd::NOP);
        }
    },
};

// The commands whose lowering may rightly emit nothing
bool mayEmitNothing(IrCmd cmd)
{
    // Exempts a command from the code size check only; it still has to be lowered at least once.
    return cmd == IrCmd::CAPTURE;
}

TEST(LoweringA64, EveryCommandLowersOverTheCorpusAndTheFixtures)
{
    // The command line runs with the product's flags on.
    ScopedFlag<bool> renumber(FFlag::VornCodegenSubstituteReplacements, true);

    Coverage coverage;
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    // Fatal, since with no files the test would go on and report a long list of commands as never
    // lowered instead of the real cause.
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();
    std::string skipReason;
    // This corpus is optional: when it is absent the test goes on without it and skipReason is not
    // reported. The program's own files and the fixtures therefore have to reach every command by
    // themselves.
    if (std::optional<std::vector<fs::path>> debian = debianLuaFiles(skipReason))
        files.insert(files.end(), debian->begin(), debian->end());
    lowerCorpus(files, coverage);

    std::vector<std::function<void(F & f)>> fixtures = listingFixtures();
    fixtures.insert(fixtures.end(), std::begin(kFixtures), std::end(kFixtures));
    for (const std::function<void(F & f)>& fixture : fixtures)
    {
        // A new fixture for each entry, so that every lambda starts with an empty function and its
        // instruction and block indices do not depend on the entries before it.
        F f;
        fixture(f);
        std::string failure;
        EXPECT_TRUE(lowerFunction(f.function, f.blockOrder(), coverage, failure)) << failure;
    }

    // Commands numbered below LOAD_TAG and pseudo commands are not required to appear. The rest
    // are checked one by one, so a single run lists all the gaps.
    for (size_t cmd = size_t(IrCmd::LOAD_TAG); cmd < kCommandCount; cmd++)
    {
        if (isPseudoCmd(IrCmd(cmd)))
            continue;
        SCOPED_TRACE(getCmdName(IrCmd(cmd)));
        EXPECT_GT(coverage.lowered[cmd], 0u) << "never lowered";
        // The count is tested again so that a command that was not lowered gives one failure
        // instead of two.
        if (!mayEmitNothing(IrCmd(cmd)) && coverage.lowered[cmd] > 0)
        {
            EXPECT_GT(coverage.words[cmd], 0u) << "lowered without code";
        }
    }
}

} // namespace
