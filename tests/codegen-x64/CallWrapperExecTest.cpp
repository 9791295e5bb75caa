// Calls through the call wrapper, run on this host: a stub loads distinct values into the source
// registers and memory, the wrapper moves them into place and calls a recorder, which must see
// every argument where its convention puts it. Windows calls reach a recorder of that convention.
#if defined(__x86_64__)

#include "../codegen-a64/ListingText.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/EmitCommonX64.h"
#include "Vorn/IrCallWrapperX64.h"
#include "Vorn/IrRegAllocX64.h"
#include "Vorn/Test/ExecutableCode.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// What the stub reads its values from and writes the result to, through r12.
struct Block
{
    // Both register arrays are indexed by the register's number. The layout shows up in the
    // expected listings: memory starts at 256, or 0100h, and function is at 384, or 0180h.
    // Reordering the fields would change those texts.
    uint64_t gpr[16];
    uint64_t xmm[16];
    uint64_t memory[16];
    uint64_t function;
    uint64_t result;
};

constexpr int kGprOffset = offsetof(Block, gpr);
constexpr int kXmmOffset = offsetof(Block, xmm);
constexpr int kMemoryOffset = offsetof(Block, memory);
constexpr int kFunctionOffset = offsetof(Block, function);
constexpr int kResultOffset = offsetof(Block, result);

// Differs from the words makeBlock fills in, so finding it in the result field proves that the
// call's return value got there.
constexpr uint64_t kReturned = 0x5EED0000CAFE0000ull;

// Generated code calls the recorders without any context argument, so they leave what they saw in
// globals. runCase clears these before each call.
uint64_t recorded[6];

uint64_t bitsOf(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Integers and vectors are numbered apart on System V
uint64_t recordedVectors[4];

// Takes all six integer argument registers and four vector registers whatever the case passes.
// Those without an argument hold leftovers, which runCase does not compare.
uint64_t recordSystemV(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, double x0, double x1, double x2, double x3)
{
    uint64_t ints[] = {a, b, c, d, e, f};
    double xmms[] = {x0, x1, x2, x3};
    memcpy(recorded, ints, sizeof(ints));
    for (int i = 0; i < 4; i++)
        recordedVectors[i] = bitsOf(xmms[i]);
    return kReturned;
}

// On Windows the position decides between an integer and a vector register: one recorder per mask
// of vector positions among the first four.
template<bool vector>
using ArgType = std::conditional_t<vector, double, uint64_t>;

// A plain return would convert a double, turning 1.5 into 1, where the comparison needs its exact
// bits.
template<typename T>
uint64_t asBits(T value)
{
    if constexpr (std::is_same_v<T, double>)
        return bitsOf(value);
    else
        return value;
}

// Bit i of the mask makes position i a double. With mask 2 the arguments are read from rcx, xmm1,
// r8 and r9. The fifth and sixth come from the stack as integers. The attribute makes the function
// follow the Windows convention on this host.
template<unsigned mask>
__attribute__((ms_abi)) uint64_t recordWindows(
    ArgType<(mask & 1) != 0> a, ArgType<(mask & 2) != 0> b, ArgType<(mask & 4) != 0> c, ArgType<(mask & 8) != 0> d, uint64_t e, uint64_t f)
{
    recorded[0] = asBits(a);
    recorded[1] = asBits(b);
    recorded[2] = asBits(c);
    recorded[3] = asBits(d);
    recorded[4] = e;
    recorded[5] = f;
    return kReturned;
}

// Entry m of the result is the address of the recorder for mask m, provided the sequence counts up
// from 0.
template<unsigned... masks>
constexpr std::array<uint64_t, sizeof...(masks)> windowsRecorders(std::integer_sequence<unsigned, masks...>)
{
    return {reinterpret_cast<uint64_t>(&recordWindows<masks>)...};
}

enum class Source
{
    Reg,
    Memory,
    Address,
    Imm,
};

// The source decides which of the other fields count; the helpers below fill the rest with neutral
// values.
struct Arg
{
    Source source;
    bool vector;
    RegisterX64 reg; // Reg
    int slot; // Memory, Address: the memory word
    int32_t imm;
    SizeX64 size;
};

struct CallCase
{
    std::string what;
    ABIX64 abi;
    std::vector<Arg> args;
    // With noreg no register is requested and the value is taken from rax.
    RegisterX64 result;
    bool functionThroughRcx; // call qword[rcx+24]
};

Arg reg(RegisterX64 r)
{
    return {Source::Reg, r.size == SizeX64::xmmword, r, 0, 0, r.size == SizeX64::xmmword ? SizeX64::xmmword : r.size};
}

Arg memory(int slot, bool vector = false)
{
    // A vector argument has the full register size, although the memory word behind it holds one
    // double.
    return {Source::Memory, vector, noreg, slot, 0, vector ? SizeX64::xmmword : SizeX64::qword};
}

Arg address(int slot)
{
    return {Source::Address, false, noreg, slot, 0, SizeX64::qword};
}

Arg imm(int32_t value, SizeX64 size = SizeX64::dword)
{
    return {Source::Imm, false, noreg, 0, value, size};
}

Block makeBlock()
{
    Block block{};
    for (int i = 0; i < 16; i++)
    {
        // High and low parts both depend on the index, so a mixed-up register and a lost upper
        // half are both noticed. Register 6, rsi, gets 0x070000000000A006.
        block.gpr[i] = (uint64_t(i + 1) << 56) | (0xA000u + i);
        block.xmm[i] = bitsOf(1.5 + i);
        block.memory[i] = (uint64_t(i + 0x21) << 48) | (0xB000u + i);
    }
    return block;
}

// Computes what the callee should see. The block must be the very object the stub runs on, not a
// copy, because an address argument is the host address of one of its words.
uint64_t expectedValue(const Arg& arg, const Block& block)
{
    uint64_t value = 0;
    switch (arg.source)
    {
    case Source::Reg:
        value = arg.vector ? block.xmm[arg.reg.index] : block.gpr[arg.reg.index];
        break;
    case Source::Memory:
        value = block.memory[arg.slot];
        break;
    case Source::Address:
        value = uint64_t(reinterpret_cast<uintptr_t>(&block.memory[arg.slot]));
        break;
    case Source::Imm:
        // Immediates are sign-extended: -5 passed as a qword is 0xFFFFFFFFFFFFFFFB, and as a dword
        // it is cut to 0xFFFFFFFB below.
        value = uint64_t(int64_t(arg.imm));
        break;
    }
    return arg.size == SizeX64::dword ? uint32_t(value) : value;
}

struct Emitted
{
    // Holds the wrapper's own instructions only, without the stub's setup and ending.
    std::string listing;
    std::vector<uint8_t> data;
    std::vector<uint8_t> code;
};

// Saved as the host convention wants; the frame gives the shadow area and the stack arguments.
// r12 holds the block.
void beginStub(AssemblyBuilderX64& build)
{
    // endStub pops these in the opposite order and adds back the same stack size. The two must
    // change together, or the stub would return to a wrong address.
    for (RegisterX64 saved : {rbp, rbx, r12, r13, r14, r15})
        build.push(saved);
    build.sub(rsp, int(getFullStackSize(build.abi)));
    // The block pointer arrives in rdi, which a case may use for an argument. Both conventions
    // preserve r12 across a call, so it is still valid when the result is stored.
    build.mov(r12, rdi);
}

void endStub(AssemblyBuilderX64& build, RegisterX64 result)
{
    // Has to come before the pops, which give r12 and possibly the result register their old
    // values back.
    build.mov(qword[r12 + kResultOffset], result);
    build.add(rsp, int(getFullStackSize(build.abi)));
    for (RegisterX64 saved : {r15, r14, r13, r12, rbx, rbp})
        build.pop(saved);
    build.ret();
}

// void stub(Block*): the frame of native code, the sources loaded, the wrapped call, the result stored
Emitted emitStub(const CallCase& c)
{
    // The builder keeps its text because the listing is cut out of it further down.
    AssemblyBuilderX64 build(nullptr, true, c.abi);
    IrFunction function;
    IrRegAllocX64 regs(nullptr, build, function, nullptr);

    beginStub(build);

    for (const Arg& arg : c.args)
    {
        if (arg.source != Source::Reg)
            continue;
        if (arg.vector)
            build.vmovsd(arg.reg, qword[r12 + kXmmOffset + 8 * arg.reg.index]);
        else
            build.mov(RegisterX64{SizeX64::qword, arg.reg.index}, qword[r12 + kGprOffset + 8 * arg.reg.index]);
        // Marks the register as occupied, so the wrapper cannot pick it as a temporary while its
        // value is still needed. No IR instruction owns it, hence kNoIndex.
        regs.takeReg(arg.reg, kNoIndex);
    }

    OperandX64 func = qword[r12 + kFunctionOffset];
    if (c.functionThroughRcx)
    {
        // rcx is set 24 bytes below the function field, so that qword[rcx + 24] reads it. This
        // overwrites rcx after the arguments were loaded, so a case of this kind must not use rcx
        // as a source.
        build.lea(rcx, unsized[r12 + kFunctionOffset - 24]);
        regs.takeReg(rcx, kNoIndex);
        func = qword[rcx + 24];
    }

    // Remembers where the setup ends in the text; the listing starts here.
    size_t setup = build.text.size();

    IrCallWrapperX64 callWrap(regs, build);
    for (const Arg& arg : c.args)
    {
        switch (arg.source)
        {
        case Source::Reg:
            callWrap.addArgument(arg.size, arg.reg);
            break;
        case Source::Memory:
            callWrap.addArgument(arg.size, qword[r12 + kMemoryOffset + 8 * arg.slot]);
            break;
        case Source::Address:
            // An operand without a size stands for the address itself, so the wrapper has to
            // compute it and not load the word.
            callWrap.addArgument(arg.size, unsized[r12 + kMemoryOffset + 8 * arg.slot]);
            break;
        case Source::Imm:
            callWrap.addArgument(arg.size, arg.imm);
            break;
        }
    }

    RegisterX64 result = c.result == noreg ? rax : c.result;
    if (c.result != noreg)
        callWrap.setResultRegister(c.result, kNoIndex);
    callWrap.call(func);

    // Taken before endStub adds its own instructions.
    std::string listing = build.text.substr(setup);

    endStub(build, result);

    EXPECT_TRUE(build.finalize());
    EXPECT_FALSE(regs.error);
    return {listing, build.data, build.code};
}

// Bit i stands for the argument at position i, so {rdx, xmm5, rcx} gives 2. As an index into the
// 16 Windows recorders this works only while vectors stay within the first four positions.
unsigned vectorMask(const CallCase& c)
{
    unsigned mask = 0;
    for (size_t i = 0; i < c.args.size(); i++)
        if (c.args[i].vector)
            mask |= 1u << i;
    return mask;
}

void runCase(const CallCase& c)
{
    SCOPED_TRACE(c.what);

    Emitted emitted = emitStub(c);
    Vorn::Test::ExecutableCode code(emitted.data, emitted.code.data(), emitted.code.size());
    ASSERT_TRUE(code.placed());

    static const std::array<uint64_t, 16> windows = windowsRecorders(std::make_integer_sequence<unsigned, 16>());

    Block block = makeBlock();
    block.function = c.abi == ABIX64::Windows ? windows[vectorMask(c)] : reinterpret_cast<uint64_t>(&recordSystemV);
    // Cleared so that values left by the previous case cannot pass for this one's.
    memset(recorded, 0, sizeof(recorded));
    memset(recordedVectors, 0, sizeof(recordedVectors));

    code.at<void (*)(Block*)>(0)(&block);

    // System V numbers integers and vectors separately and Windows by position. For an integer, a
    // double and an integer, System V gives integers 0 and 1 and vector 0, while Windows uses
    // entries 0, 1 and 2.
    int gprPos = 0;
    int xmmPos = 0;
    for (size_t i = 0; i < c.args.size(); i++)
    {
        const Arg& arg = c.args[i];
        uint64_t seen = 0;
        if (c.abi == ABIX64::Windows)
            seen = recorded[i];
        else if (arg.vector)
            seen = recordedVectors[xmmPos++];
        else
            seen = recorded[gprPos++];

        // Only the lower half of a dword argument is defined; expectedValue cuts its side in the
        // same way.
        if (arg.size == SizeX64::dword)
            seen = uint32_t(seen);

        EXPECT_EQ(seen, expectedValue(arg, block)) << "argument " << i << "\n" << emitted.listing;
    }

    EXPECT_EQ(block.result, kReturned) << emitted.listing;
}

TEST(CallWrapperExecX64, ArgumentsReachTheirPlaces)
{
    // In the last two rows an immediate is meant for rcx, as first argument on Windows and as
    // fourth on System V, while the call still needs rcx to find the function. The wrapper has to
    // move that base away before writing the immediate.
    const CallCase cases[] = {
        {"rdi and rsi exchanged", ABIX64::SystemV, {reg(rsi), reg(rdi)}, noreg, false},
        {"an argument already in place", ABIX64::SystemV, {reg(rdi), reg(rdx), reg(rsi)}, noreg, false},
        {"a first argument and a call through rcx", ABIX64::Windows, {memory(0), reg(rdx)}, noreg, true},
        {"a double second, then an integer", ABIX64::Windows, {reg(rdx), reg(xmm5), reg(rcx)}, noreg, false},
        {"a fifth and sixth argument from memory", ABIX64::Windows, {reg(r9), reg(r8), reg(rdx), reg(rcx), memory(3), address(4)}, noreg, false},
        {"the result in another register", ABIX64::SystemV, {imm(7), reg(rdi)}, r10, false},
        {"an immediate into the register the call reads", ABIX64::Windows, {imm(5), reg(r8)}, noreg, true},
        {"an immediate into the register the call reads", ABIX64::SystemV, {reg(rsi), imm(5), reg(rdx), imm(6)}, noreg, true},
    };

    for (const CallCase& c : cases)
        runCase(c);
}

TEST(CallWrapperExecX64, TheListingsOfTheEdgeCases)
{
    struct ListingRow
    {
        CallCase call;
        const char* listing;
    };

    // The swap needs a temporary: rax keeps rsi while rdi's value takes its place. In the last row
    // the fifth argument goes to rsp + 020h, just above the 32 bytes of shadow area, and is stored
    // before the register arguments are set. The 0110h in it is memory word 2, at 256 + 16.
    const ListingRow rows[] = {
        {{"swap", ABIX64::SystemV, {reg(rsi), reg(rdi)}, noreg, false}, "mov rax,rsi;mov rsi,rdi;mov rdi,rax;call qword ptr [r12+0180h]"},
        {{"in place", ABIX64::SystemV, {reg(rdi), reg(rax)}, noreg, false}, "mov rsi,rax;call qword ptr [r12+0180h]"},
        {{"through rcx", ABIX64::Windows, {memory(0)}, noreg, true}, "mov rax,rcx;mov rcx,qword ptr [r12+0100h];call qword ptr [rax+018h]"},
        {{"double then integer", ABIX64::Windows, {reg(rax), reg(xmm4), reg(rbx)}, noreg, false},
            "mov rcx,rax;vmovsd xmm1,xmm4,xmm4;mov r8,rbx;call qword ptr [r12+0180h]"},
        {{"fifth from memory", ABIX64::Windows, {imm(1), imm(2), imm(3), imm(4), memory(2, false)}, noreg, false},
            "mov rax,qword ptr [r12+0110h];mov qword ptr [rsp+020h],rax;mov ecx,1;mov edx,2;mov r8d,3;mov r9d,4;call qword ptr [r12+0180h]"},
    };

    for (const ListingRow& row : rows)
    {
        SCOPED_TRACE(row.call.what);
        EXPECT_EQ(emitStub(row.call).listing, Vorn::Test::listingText(row.listing));
        // The text alone would not show that the sequence works, so each row is run too.
        runCase(row.call);
    }
}

// The value of an IR instruction passed with its operand: at its last use the register just goes
// to the call, before it the value is saved first, to be reloaded after the call.
TEST(CallWrapperExecX64, AnIrValueIsReleasedAtItsLastUseAndSavedBeforeIt)
{
    for (bool lastUseHere : {true, false})
    {
        SCOPED_TRACE(lastUseHere);

        AssemblyBuilderX64 build(nullptr, true, ABIX64::SystemV);
        IrFunction function;
        // Instruction 0 makes the value, 1 stands for the call and 2 is a later reader. A last use
        // of 1 ends the value at the call; with 2 it must outlive it.
        function.instructions.push_back(IrInst{IrCmd::LOAD_POINTER, {IrOp(IrOpKind::VmReg, 0)}});
        function.instructions.push_back(IrInst{IrCmd::NOP, {}});
        function.instructions.push_back(IrInst{IrCmd::NOP, {IrOp(IrOpKind::Inst, 0)}});
        // Taken after the last push_back, since a growing vector would invalidate the reference.
        IrInst& value = function.instructions[0];
        value.lastUse = lastUseHere ? 1 : 2;

        IrRegAllocX64 regs(nullptr, build, function, nullptr);
        beginStub(build);
        build.mov(rsi, qword[r12 + kGprOffset + 8 * rsi.index]);
        // The allocator notes that instruction 0 owns rsi and the instruction notes its register.
        // Both records are needed for the value to be released or saved correctly.
        setInstRegX64(value, regs.takeReg(rsi, 0));
        // The call happens at instruction 1, and the value's last use is judged against this
        // position.
        regs.currInstIdx = 1;

        size_t setup = build.text.size();
        IrCallWrapperX64 callWrap(regs, build, 1);
        callWrap.addArgument(SizeX64::qword, rsi, IrOp(IrOpKind::Inst, 0));
        callWrap.call(qword[r12 + kFunctionOffset]);
        std::string listing = build.text.substr(setup);
        endStub(build, rax);

        // In both variants the value has left its register after the call; the spilled mark tells
        // the two apart.
        EXPECT_EQ(getInstRegX64(value), noreg);
        EXPECT_EQ(value.spilled, !lastUseHere);
        // One register argument needs no stack space on System V, so a stack operand in the
        // listing can only come from saving the value.
        EXPECT_EQ(listing.find("qword ptr [rsp+") != std::string::npos, !lastUseHere) << listing;
        EXPECT_FALSE(regs.error);

        ASSERT_TRUE(build.finalize());
        Vorn::Test::ExecutableCode code(build.data, build.code.data(), build.code.size());
        ASSERT_TRUE(code.placed());

        Block block = makeBlock();
        block.function = reinterpret_cast<uint64_t>(&recordSystemV);
        code.at<void (*)(Block*)>(0)(&block);
        EXPECT_EQ(recorded[0], block.gpr[rsi.index]);
    }
}

// Random permutations and cycles of up to six arguments, at most four of them vectors, with
// immediates, memory and addresses among them and results in registers other than rax.
TEST(CallWrapperExecX64, RandomPermutationsAndCycles)
{
    // r12 is left out because it holds the block.
    const RegisterX64 gprs[] = {rax, rcx, rdx, rbx, rsi, rdi, r8, r9, r10, r11};
    const RegisterX64 results[] = {noreg, rax, rbx, rcx, r10, rsi};

    // The fixed seed repeats the same rounds on each run, so a failing round can be found again by
    // its number.
    std::mt19937 rng(68);
    auto in = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };

    for (int round = 0; round < 200; round++)
    {
        CallCase c;
        c.abi = round % 2 ? ABIX64::Windows : ABIX64::SystemV;
        c.what = "round " + std::to_string(round);
        c.result = results[in(0, 5)];
        c.functionThroughRcx = in(0, 3) == 0;

        int count = in(1, 6);
        std::vector<RegisterX64> sources(std::begin(gprs), std::end(gprs));
        // Shuffling first and then taking entry i gives every register argument a source of its
        // own.
        std::shuffle(sources.begin(), sources.end(), rng);
        std::vector<int> xmmSources = {0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(xmmSources.begin(), xmmSources.end(), rng);

        int vectors = 0;
        for (int i = 0; i < count; i++)
        {
            // Windows passes vectors in the first four positions only
            bool vector = vectors < 4 && (c.abi == ABIX64::SystemV || i < 4) && in(0, 3) == 0;
            // Of ten outcomes six give a general register, one a memory word, one an address and
            // two an immediate. A vector comes from a register in seven of ten and from memory
            // otherwise.
            int kind = in(0, 9);

            if (vector)
            {
                vectors++;
                c.args.push_back(kind < 7 ? reg(RegisterX64{SizeX64::xmmword, uint8_t(xmmSources[size_t(i)])}) : memory(i, true));
            }
            else if (kind < 6)
            {
                // Mostly the argument registers themselves, in another order: cycles
                RegisterX64 r = sources[size_t(i)];
                // One in four is passed as a dword, whose upper half the check ignores.
                c.args.push_back(reg(in(0, 3) == 0 ? RegisterX64{SizeX64::dword, r.index} : r));
            }
            else if (kind < 7)
            {
                c.args.push_back(memory(i));
            }
            else if (kind < 8)
            {
                c.args.push_back(address(i));
            }
            else
            {
                // The range includes negative numbers, so sign extension to a qword is tried too.
                c.args.push_back(imm(in(-1000, 1000), in(0, 1) ? SizeX64::dword : SizeX64::qword));
            }
        }

        // rcx holds the function's table then
        for (Arg& arg : c.args)
            if (c.functionThroughRcx && arg.source == Source::Reg && !arg.vector && arg.reg.index == rcx.index)
                arg = memory(5);

        // The result register must not be a source the stub still reads
        if (c.result != noreg)
        {
            bool used = false;
            // Comparing by index makes a dword source count as the same register as its full-width
            // form.
            for (const Arg& arg : c.args)
                used |= arg.source == Source::Reg && !arg.vector && arg.reg.index == c.result.index;
            if (used)
                c.result = noreg;
        }

        runCase(c);
        // Stops at the first failing round, so the output shows one listing and is not buried
        // under later ones.
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace

#endif
