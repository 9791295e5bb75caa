// Labels and their patches, the constant area, buffer growth, padding, finalize and where the listing
// goes: through the arm64 assembler, and on a core whose code units are bytes.
#include "../common/ScopedFlag.h"

#include "Vorn/AssemblyBuilderA64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

VORN_FASTFLAG(VornCodegenSharedLog)

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

constexpr uint32_t kB = 0x14000000;

// The displacement of an adr word, in bytes.
int adrDisplacement(uint32_t word)
{
    int32_t immhi = int32_t(word << 8) >> 13; // bits 5-23, sign-extended
    // The low two bits of the displacement sit apart from the rest, in bits 29 and 30. For -8,
    // immhi is -2 and these bits are 0.
    return immhi * 4 + int((word >> 29) & 3);
}

// Where, in the final image of data followed by code, the adr at that code index points.
size_t adrTarget(const AssemblyBuilderA64& build, size_t index)
{
    // The sum is done signed because constants lie before the code, which makes the displacement
    // negative.
    return size_t(int64_t(build.data.size() + index * 4) + adrDisplacement(build.code[index]));
}

TEST(AssemblyBuilderA64Labels, IdsCountFromOneInTheOrderOfFirstUse)
{
    enum Use
    {
        ForwardReference,
        NewLabel,
        BindExisting,
    };
    // Must start in ascending order: next_permutation stops after the last ordering, so only a
    // sorted start visits all six.
    std::vector<Use> order = {ForwardReference, NewLabel, BindExisting};

    do
    {
        AssemblyBuilderA64 build(nullptr, false, 0);
        // Numbering belongs to the builder, so the expected id restarts with each new one.
        uint32_t expected = 1;
        for (Use use : order)
        {
            Label label;
            if (use == ForwardReference)
                build.b(label);
            else if (use == NewLabel)
                label = build.setLabel();
            else
                build.setLabel(label);
            EXPECT_EQ(label.id, expected++) << "use " << int(use);
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(AssemblyBuilderA64Labels, EarlierReferencesArePatchedAtFinalizeLaterOnesAtOnce)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    Label label;
    build.b(label); // 0: forward
    build.cbz(w1, label); // 1: forward
    build.setLabel(label); // bound at 2
    build.nop(); // 2
    build.b(ConditionA64::NotEqual, label); // 3: backward, one word
    build.tbnz(x2, 33, label); // 4: backward, two words

    EXPECT_EQ(label.location, 2u);
    // The forward branch still has a zero field here, since its distance is unknown until the
    // label is bound and finalize patches it.
    EXPECT_EQ(build.code[0], kB);
    // From word 3 back to word 2 is -1, which is all ones in the 19-bit field; the lone 1 is the
    // NotEqual condition.
    EXPECT_EQ(build.code[3], 0x54000000u | 1 | (0x7FFFFu << 5));
    // Bit number 33 is split: its top bit is already in 0xB7000002 and the remaining 1 goes to bit
    // 19. The distance of -2 words is 0x3FFE in 14 bits.
    EXPECT_EQ(build.code[4], 0xB7000002u | (1u << 19) | ((0x3FFEu) << 5));

    ASSERT_TRUE(build.finalize());
    EXPECT_EQ(build.code[0], kB | 2);
    EXPECT_EQ(build.code[1], 0x34000001u | (1u << 5));
}

TEST(AssemblyBuilderA64Labels, BranchReachesTwoToTheTwentyFiveWordsLessOne)
{
    const uint32_t reach = (1u << 25) - 1;
    for (uint32_t distance : {reach, reach + 1})
    {
        AssemblyBuilderA64 build(nullptr, false, 0);
        Label start = build.setLabel();
        // The argument is in bytes, so this places distance words and the branch lands at exactly
        // that index, making its displacement -distance.
        build.nop(distance * 4);
        build.b(start);

        bool fits = distance == reach;
        // The check on the last word below also relies on finalize trimming the spare buffer when
        // it fails, as otherwise back() would not be the branch.
        EXPECT_EQ(build.finalize(), fits) << distance;
        // out of range: the word keeps a zero displacement
        EXPECT_EQ(build.code.back(), fits ? kB | (uint32_t(-int(distance)) & 0x3FFFFFF) : kB) << distance;
    }
}

TEST(AssemblyBuilderA64Labels, ReferenceToALabelNeverBoundFailsFinalize)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    Label bound;
    Label never;
    build.b(bound);
    build.cbnz(x0, never);
    build.setLabel(bound);

    // One unbound label fails the whole build, yet the reference to the bound label is still
    // patched; the cbnz keeps its zero field.
    EXPECT_FALSE(build.finalize());
    EXPECT_EQ(build.code[0], kB | 2);
    EXPECT_EQ(build.code[1], 0xB5000000u);
}

TEST(AssemblyBuilderA64Data, NoConstantsLeaveNoData)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    build.ret();
    ASSERT_TRUE(build.finalize());
    EXPECT_TRUE(build.data.empty());
    EXPECT_EQ(build.code, std::vector<uint32_t>{0xD65F03C0});
}

TEST(AssemblyBuilderA64Data, DoubleAtTheStartIsTwoWordsBeforeTheCode)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    build.adr(x0, 1.5);
    ASSERT_TRUE(build.finalize());

    double value = 1.5;
    ASSERT_EQ(build.data.size(), 8u);
    EXPECT_EQ(memcmp(build.data.data(), &value, 8), 0);
    // The adr is word 0 of the code and the 8-byte constant ends where the code starts, hence -8.
    EXPECT_EQ(adrDisplacement(build.code[0]), -8);
}

// Each adr reads back its own constant from the final image, however the area grew around it.
TEST(AssemblyBuilderA64Data, ConstantsKeepTheirDistanceToTheCodeAsTheAreaGrows)
{
    struct Case
    {
        const char* name;
        std::vector<size_t> sizes; // bytes per constant, in emission order
    };
    const Case cases[] = {
        {"one doubling", std::vector<size_t>(600, 8)},
        {"several doublings", std::vector<size_t>(3000, 12)},
        {"a block larger than the area", {8, 10000, 4}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AssemblyBuilderA64 build(nullptr, false, 0);

        std::vector<std::vector<uint8_t>> constants;
        for (size_t size : c.sizes)
        {
            std::vector<uint8_t> bytes(size);
            // Neighbouring constants start 7 apart (0, 7, 14, wrapping at 256), so an adr that
            // reads the constant next to its own is caught.
            for (size_t i = 0; i < size; i++)
                bytes[i] = uint8_t(constants.size() * 7 + i);

            // Both ways of adding a constant are covered: 8-byte ones go through the integer
            // overload, other sizes through the pointer and length.
            if (size == 8)
            {
                unsigned long long value;
                memcpy(&value, bytes.data(), 8);
                build.adr(x1, value);
            }
            else
            {
                build.adr(x1, bytes.data(), size);
            }
            constants.push_back(bytes);
        }

        ASSERT_TRUE(build.finalize());
        EXPECT_EQ(build.data.size() % 4, 0u);

        std::vector<uint8_t> image = build.data;
        for (size_t i = 0; i < constants.size(); i++)
        {
            // Each constant was emitted with a single adr word, so constant i belongs to the
            // instruction at index i.
            size_t target = adrTarget(build, i);
            ASSERT_LE(target + constants[i].size(), image.size()) << i;
            EXPECT_EQ(memcmp(&image[target], constants[i].data(), constants[i].size()), 0) << i;
            if (constants[i].size() == 8)
            {
                // The end of the data is where the code starts, so alignment is measured back from
                // there and not from the front of the area.
                EXPECT_EQ((image.size() - target) % 8, 0u) << "8-byte constants stay aligned to the code start: " << i;
            }
        }
    }
}

TEST(AssemblyBuilderA64Data, ConstantOutOfAdrReachFailsFinalize)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    build.nop(262141 * 4);
    build.adr(x1, 2.0); // 262141 words of code and 2 of data back: the farthest in reach
    build.adr(x2, 2.0); // one word of code and two of data farther
    // The adr at word 262141 plus two words of data gives 262143 words, or 1048572 bytes, just
    // inside the 1 MiB reach. The next one needs 262146 words, so its field stays zero and
    // finalize fails.
    EXPECT_EQ(adrDisplacement(build.code[262141]), -262143 * 4);
    EXPECT_EQ(build.code[262142], 0x10000002u);
    EXPECT_FALSE(build.finalize());
}

TEST(AssemblyBuilderA64Code, TheThousandTwentyFourthWordDoublesTheBuffer)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    build.nop(1023 * 4);
    // Before finalize, code.size() is the buffer's capacity and getCodeSize() the words in use.
    // With 1023 words the buffer is still 1024 long; the next word fills it and triggers the
    // growth.
    EXPECT_EQ(build.code.size(), 1024u);
    build.nop();
    EXPECT_EQ(build.code.size(), 2048u);
    EXPECT_EQ(build.getCodeSize(), 1024u);
    EXPECT_EQ(build.getInstructionCount(), 1024u);

    ASSERT_TRUE(build.finalize());
    EXPECT_EQ(build.code.size(), 1024u);
    EXPECT_EQ(build.code.back(), 0xD503201Fu);
}

TEST(AssemblyBuilderA64Listing, TextGoesToTheLogBuilderExactlyWhenTheListingIsShared)
{
    struct Case
    {
        bool shared;
        bool withLogBuilder;
        bool logTextArgument;
        bool logText;
        const char* ownText;
        const char* builderText;
    };
    // Unshared, the logText argument alone decides and a log builder is ignored. Shared, only the
    // presence of a log builder counts: the fourth row logs although the argument is false, and
    // the fifth stays silent although it is true.
    const Case cases[] = {
        {false, false, true, true, ".L1:\n ret\n", ""},
        {false, true, true, true, ".L1:\n ret\n", ""},
        {false, true, false, false, "", ""},
        {true, true, false, true, "", ".L1:\n ret\n"},
        {true, false, true, false, "", ""},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "shared " << c.shared << ", log builder " << c.withLogBuilder << ", logText " << c.logTextArgument);
        // The flag has to be set before the builder is constructed, because logText is already
        // settled when the constructor returns.
        Vorn::ScopedFlag<bool> shared(FFlag::VornCodegenSharedLog, c.shared);

        LogBuilder logBuilder;
        AssemblyBuilderA64 build(c.withLogBuilder ? &logBuilder : nullptr, c.logTextArgument, 0);
        EXPECT_EQ(build.logText, c.logText);

        build.setLabel();
        build.ret();
        EXPECT_EQ(build.text, c.ownText);
        EXPECT_EQ(logBuilder.text, c.builderText);
    }
}

TEST(AssemblyBuilderA64Listing, OwnTextTakesAtMost255CharactersPerAppend)
{
    std::string line(300, 'a');
    for (bool shared : {false, true})
    {
        Vorn::ScopedFlag<bool> flag(FFlag::VornCodegenSharedLog, shared);
        LogBuilder logBuilder;
        AssemblyBuilderA64 build(&logBuilder, true, 0);

        build.logAppend("; %s", line.c_str());
        build.logAppend("!");

        // The two characters of "; " count towards the limit, leaving 253 of the 300. The "!"
        // still arrives because the limit applies to each append, not to the whole text.
        std::string expected = shared ? "; " + line + "!" : "; " + line.substr(0, 253) + "!";
        EXPECT_EQ(shared ? logBuilder.text : build.text, expected) << shared;
    }
}

TEST(AssemblyBuilderA64Listing, UnencodableInstructionKeepsItsLineButPlacesNoWord)
{
    AssemblyBuilderA64 build(nullptr, true, 0);
    // 300 is not a multiple of 8, as the scaled offset form needs, and is too large for the
    // unscaled form, which ends at 255. 8184 is 1023 * 8 and fits.
    build.ldr(x0, AddressA64(x1, 300));
    build.ldr(x0, AddressA64(x1, 8184));
    EXPECT_EQ(build.text, " ldr         x0,[x1,#300]\n ldr         x0,[x1,#8184]\n");
    EXPECT_FALSE(build.finalize());
    EXPECT_EQ(build.code, std::vector<uint32_t>{0xF94FFC20});
}


// The core on a target whose code units are bytes: fields spanning several units, displacements
// counted from past the field, and padding pieces of several lengths.
const FixupKind kByteFixups[] = {
    {32, 0, 4, true}, // four bytes, from the end of the field
    {8, 0, 1, true}, // one byte, from the end of the field
};
const uint8_t kPad1[] = {0x90};
const uint8_t kPad2[] = {0x66, 0x90};
const uint8_t kPad3[] = {0x0F, 0x1F, 0x00};
const PaddingPiece<uint8_t> kBytePadding[] = {{kPad1, " one\n"}, {kPad2, " two ; %u\n"}, {kPad3, " three ; %u\n"}};
const AssemblerTarget<uint8_t> kByteTarget = {16, kByteFixups, kBytePadding, 3};

// Exposes just enough of the core to emit two kinds of instruction: a jump with a label field, and
// single filler bytes. Each instruction writes its units first and then commits once.
class ByteAssembler : public AssemblerCore<uint8_t>
{
public:
    ByteAssembler()
        : AssemblerCore(kByteTarget, nullptr, true, 0)
    {
    }

    // An opcode byte and a zero field referring to the label
    void jump(Label& label, uint32_t kind)
    {
        write(0xE9);
        // Taken after the opcode, so it is the position of the field itself: a jump at 5 has its
        // field at 6.
        uint32_t field = getCodeSize();
        for (uint32_t i = 0; i < (kind == 0 ? 4u : 1u); i++)
            write(0);
        // The zero bytes must be in place first, since a label that is already bound has its
        // displacement written into them at once.
        referenceLabel(label, kind, field);
        commit();
    }

    void bytes(uint32_t count)
    {
        for (uint32_t i = 0; i < count; i++)
        {
            write(0xCC);
            commit();
        }
    }

    using AssemblerCore::pad;
};

TEST(AssemblerCoreBytes, FieldsOfSeveralUnitsCountFromTheirEnd)
{
    Vorn::ScopedFlag<bool> flag(FFlag::VornCodegenSharedLog, false);
    ByteAssembler build;
    Label ahead;
    Label back = build.setLabel();
    build.jump(ahead, 0); // 0: field at 1, patched at finalize
    build.jump(back, 0); // 5: field at 6, written now: -10
    build.jump(back, 1); // 10: field at 11: -12
    build.bytes(5000); // grows the buffer past a pending field
    build.setLabel(ahead); // at 5012

    // This is the grown capacity; the jumps take 5 + 5 + 2 bytes and the filler 5000, and finalize
    // trims the buffer to those 5012.
    EXPECT_EQ(build.code.size(), 8192u);
    ASSERT_TRUE(build.finalize());
    ASSERT_EQ(build.code.size(), 5012u);
    // The first field ends at 5, so it holds 5012 - 5 = 5007, or 0x138F, lowest byte first. The
    // other two end at 10 and 12 and point back to 0, giving -10 (0xF6 and sign bytes) and -12
    // (0xF4).
    EXPECT_EQ(std::vector<uint8_t>(build.code.begin(), build.code.begin() + 12),
        (std::vector<uint8_t>{0xE9, 0x8F, 0x13, 0, 0, 0xE9, 0xF6, 0xFF, 0xFF, 0xFF, 0xE9, 0xF4}));
}

TEST(AssemblerCoreBytes, ByteFieldReachesMinus128ButNot129)
{
    for (uint32_t distance : {128u, 129u})
    {
        ByteAssembler build;
        Label back = build.setLabel();
        // The opcode and the field add two bytes, so the field ends exactly distance bytes after
        // the label. At 128 it holds -128, which is 0x80; at 129 it stays zero and finalize fails.
        build.bytes(distance - 2);
        build.jump(back, 1);
        EXPECT_EQ(build.finalize(), distance == 128) << distance;
        EXPECT_EQ(build.code.back(), distance == 128 ? 0x80 : 0) << distance;
    }
}

TEST(AssemblerCoreBytes, PaddingTakesTheLongestPieceFirstOneInstructionEach)
{
    Vorn::ScopedFlag<bool> flag(FFlag::VornCodegenSharedLog, false);
    ByteAssembler build;
    build.pad(8);
    ASSERT_TRUE(build.finalize());
    // Eight bytes split into 3 + 3 + 2. Each piece logs its own line with its length and counts as
    // one instruction, whatever its size.
    EXPECT_EQ(build.code, (std::vector<uint8_t>{0x0F, 0x1F, 0x00, 0x0F, 0x1F, 0x00, 0x66, 0x90}));
    EXPECT_EQ(build.text, " three ; 3\n three ; 3\n two ; 2\n");
    EXPECT_EQ(build.getInstructionCount(), 3u);
}

} // namespace

