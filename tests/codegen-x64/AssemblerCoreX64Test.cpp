// The parts of the assembler around the encoders: label fields across buffer growth, constant
// requests of any size, finalize's verdict and where the listing goes.
#include "../common/ScopedFlag.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// The displacement may sit at an unaligned position, so it is copied out. It is signed because
// jumps can go backwards.
int32_t fieldAt(const std::vector<uint8_t>& code, size_t location)
{
    int32_t value;
    memcpy(&value, &code[location], sizeof(value));
    return value;
}

TEST(AssemblyBuilderX64Labels, FieldsStayRightWhenTheCodeGrows)
{
    AssemblyBuilderX64 build(nullptr, false);
    Label early, late, back;

    build.jcc(ConditionX64::Equal, early); // field at 2
    build.setLabel(back);
    // Ten-byte moves up to past the first 4096 bytes, with a reference pending across the growth
    while (build.getCodeSize() < 4090)
        build.mov(rax, -1);
    // The jcc takes 6 bytes and 409 moves of ten bytes follow, so the jump begins at 4096. Its
    // opcode is one byte, which puts the field at 4097.
    uint32_t lateField = build.getCodeSize() + 1;
    build.jmp(late);
    while (build.getCodeSize() < 6000)
        build.mov(rax, -1);

    build.setLabel(early);
    uint32_t backField = build.getCodeSize() + 1;
    build.jmp(back);
    build.setLabel(late);

    ASSERT_TRUE(build.finalize());
    EXPECT_GT(build.code.capacity(), 4096u);
    // A displacement counts from the end of its four-byte field, which is also the end of the
    // instruction: 2 + 4 = 6.
    EXPECT_EQ(fieldAt(build.code, 2), int32_t(early.location - 6));
    EXPECT_EQ(fieldAt(build.code, lateField), int32_t(late.location - (lateField + 4)));
    // The target lies before the jump, so both sides are made signed before subtracting; the
    // result is negative.
    EXPECT_EQ(fieldAt(build.code, backField), int32_t(back.location) - int32_t(backField + 4));
}

TEST(AssemblyBuilderX64Labels, AReferenceToALabelNeverBoundFailsFinalize)
{
    AssemblyBuilderX64 build(nullptr, false);
    // Both labels are referenced before being bound. Binding one settles its jump, and the single
    // reference left open is enough to make finalize fail.
    Label bound, unbound;
    build.jmp(bound);
    build.call(unbound);
    build.setLabel(bound);

    EXPECT_FALSE(build.finalize());
}

TEST(AssemblyBuilderX64Data, RequestsOfAnySizeArePlacedAndAddressed)
{
    for (size_t size : {size_t(1024), size_t(5000), size_t(20000)})
    {
        SCOPED_TRACE(size);

        std::vector<uint8_t> block(size);
        // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a block
        // placed a few bytes off fails the comparison.
        for (size_t i = 0; i < size; i++)
            block[i] = uint8_t(i * 7 + 1);

        AssemblyBuilderX64 build(nullptr, false);
        // The small constant is requested first, so its position has to stay right when the large
        // request makes the data grow.
        OperandX64 first = build.i32(0x12345678);
        OperandX64 large = build.bytes(block.data(), size, 8);
        build.lea(rax, large); // displacement field at 3, instruction end at 7
        build.mov(ecx, first); // field at 9, end at 13
        ASSERT_TRUE(build.finalize());

        // The image is data, then code: each reference must land on its constant.
        size_t dataSize = build.data.size();
        // The operand is relative to the end of the instruction. Code starts at dataSize in the
        // image, so that end is dataSize + 7, and adding the negative displacement leads back into
        // the data.
        int64_t largeAt = int64_t(dataSize) + 7 + fieldAt(build.code, 3);
        int64_t firstAt = int64_t(dataSize) + 13 + fieldAt(build.code, 9);
        // The bounds are asserted before the position is used as an index.
        ASSERT_GE(largeAt, 0);
        ASSERT_LE(largeAt + int64_t(size), int64_t(dataSize));
        EXPECT_EQ(memcmp(&build.data[size_t(largeAt)], block.data(), size), 0);
        // Constants fill the data from its end downwards, so the first request occupies the last
        // four bytes.
        ASSERT_EQ(firstAt, int64_t(dataSize) - 4);
        EXPECT_EQ(fieldAt(build.data, size_t(firstAt)), 0x12345678);
        // The operand itself holds the distance from the start of the code, which is negative for
        // data.
        EXPECT_EQ(large.imm, int32_t(largeAt - int64_t(dataSize)));
    }
}

TEST(AssemblyBuilderX64Listing, SharedFlagChoosesTheSink)
{
    // With the flag on the listing can go only to the log, with it off only to the builder's own
    // text, and that only if text was asked for. The second row has no log and gets no listing at
    // all, although text is wanted.
    struct Route
    {
        bool shared;
        bool withLog;
        bool wantText;
        bool intoLog;
        bool intoText;
    };
    const Route routes[] = {
        {true, true, false, true, false},
        {true, false, true, false, false},
        {false, true, true, false, true},
        {false, true, false, false, false},
    };

    for (const Route& route : routes)
    {
        SCOPED_TRACE(::testing::Message() << "shared " << route.shared << ", log " << route.withLog << ", text " << route.wantText);
        // Set before the builder exists, so that its construction and the emitted instruction see
        // the same value.
        Vorn::ScopedFlag<bool> flag(FFlag::VornCodegenSharedLog, route.shared);

        LogBuilder logBuilder;
        AssemblyBuilderX64 build(route.withLog ? &logBuilder : nullptr, route.wantText);
        build.ret();

        EXPECT_EQ(logBuilder.text, route.intoLog ? " ret\n" : "");
        EXPECT_EQ(build.text, route.intoText ? " ret\n" : "");
    }
}

TEST(AssemblyBuilderX64Listing, OwnTextTakesAtMost255CharactersACall)
{
    std::string line(300, 'x');
    for (bool shared : {false, true})
    {
        Vorn::ScopedFlag<bool> flag(FFlag::VornCodegenSharedLog, shared);

        LogBuilder logBuilder;
        // Both sinks are offered, so the flag alone decides: the log takes all 300 characters,
        // while the own text is cut to 255.
        AssemblyBuilderX64 build(&logBuilder, true);
        build.logAppend("%s", line.c_str());

        EXPECT_EQ((shared ? logBuilder.text : build.text).size(), shared ? 300u : 255u);
    }
}

} // namespace
