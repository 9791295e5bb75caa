/*
 * Exercises BytecodeBuilder in two ways: through the indices and flags its calls return, and by
 * decoding the finished blob with BlobReader to compare constants, code words, debug ranges and
 * child lists. Most whole-function checks go through OneFunction, which opens a function in its
 * constructor; the test then emits words and adds constants, and finish() closes, finalizes and
 * decodes. Order matters: words must be emitted before their jumps are patched, and folding or
 * expanding comes after patching and before the function is closed. Tests needing several
 * functions, or no blob, drive a builder directly.
 */
#include "Vorn/BytecodeBuilder.h"

#include "BytecodeBlobReader.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <limits>

using namespace Vorn;

// Declared here so that the long-jump test can force it on through ScopedFlag.
VORN_FASTFLAG(VornEmitCallFeedback)

namespace
{

// Points at the caller's text without copying it, and strlen ends it at the first zero byte. It
// suits literals, which outlive the builder.
BytecodeBuilder::StringRef sref(const char* text)
{
    return {text, strlen(text)};
}

// D is the upper half of a word and is signed, so the cast matters: 0xfffe in the upper half reads
// as -2, not 65534.
int wordD(uint32_t word)
{
    return int16_t(word >> 16);
}

// One open function in a fresh builder; finish() closes it as the main function and decodes the blob.
struct OneFunction
{
    BytecodeBuilder builder;
    // The number beginFunction gave the open function; finish() uses it both to name the main
    // function and to index the decoded functions.
    uint32_t id = 0;
    // Filled by finish(). The reference finish() returns points into it, so this object must
    // outlive that reference.
    BlobReader::Blob blob;

    // With `afterEmptyFunction`, function 0 is an empty one written first, which closure
    // constants can name.
    explicit OneFunction(uint32_t dumpFlags = 0, bool afterEmptyFunction = false)
    {
        if (dumpFlags)
            builder.setDumpFlags(dumpFlags);
        if (afterEmptyFunction)
        {
            // This function has to be closed before the tested one opens, as the builder works on
            // one open function at a time.
            builder.beginFunction(0);
            builder.emitABC(VOP_RETURN, 0, 1, 0);
            builder.endFunction(1, 0);
        }
        id = builder.beginFunction(0);
    }

    // Each NOP is one word, so count is also the distance by which the next instruction moves.
    // Tests use this to put jumps and targets at exact word positions.
    void nops(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            builder.emitABC(VOP_NOP, 0, 0, 0);
    }

    // Emits no instruction of its own, so the test supplies any RETURN it wants. The steps run in
    // a fixed order: the function is closed, named as main, and only then is the builder finalized
    // and its bytecode read.
    const BlobReader::Function& finish()
    {
        builder.endFunction(1, 0);
        builder.setMainFunction(id);
        builder.finalize();
        blob = BlobReader::readChecked(builder.getBytecode());
        return blob.functions[id];
    }
};

} // namespace

TEST(BytecodeBuilder, StringHash)
{
    struct Case
    {
        std::string text;
        uint32_t hash;
    };

    // The values fit h ^= (h << 5) + (h >> 2) + byte, starting at the length and going from the
    // last byte to the first. "a" gives 1 ^ (32 + 0 + 97) = 128. "\xff" gives 1 ^ (32 + 255) =
    // 286, where a signed byte would give 30.
    const Case cases[] = {
        {"", 0}, {"a", 128}, {"ab", 5161}, {"\xff", 286}, // bytes count as unsigned
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BytecodeBuilder::getStringHash({c.text.data(), c.text.size()}), c.hash);
    }

    // every byte takes part, also beyond the first 32
    std::string longText(40, 'q');
    // Both texts have the same length and differ only in byte 0, so a hash that skipped the front
    // of long strings would give equal results here.
    std::string changed = longText;
    changed[0] = 'r';
    EXPECT_NE(BytecodeBuilder::getStringHash({longText.data(), longText.size()}), BytecodeBuilder::getStringHash({changed.data(), changed.size()}));
}

// The hint is kept per string-table entry, so it must stay right in later functions, whose
// constant numbers differ, and for texts whose hint byte is 0.
TEST(BytecodeBuilder, ConstantHashByteIsTheStringHashByte)
{
    const char* const texts[] = {"", "a", "ab", "\xff"};

    BytecodeBuilder builder;

    // One builder serves both rounds: the string table carries over from the first function to the
    // second, while constant numbering starts again at 0.
    for (int function = 0; function < 2; ++function)
    {
        uint32_t id = builder.beginFunction(0);

        if (function == 1)
            builder.addConstantNumber(1.5); // shifts the constant numbers of the strings

        for (const char* text : texts)
        {
            SCOPED_TRACE(text);
            std::string copy = text; // same text at another address, as a second use would be
            int32_t cid = builder.addConstantString({copy.data(), copy.size()});
            // The hint is the low byte of the hash: "ab" hashes to 5161, which is 0x1429, so 0x29
            // is expected.
            uint8_t expected = uint8_t(BytecodeBuilder::getStringHash(sref(text)));

            // Asked twice, so that an answer remembered from the first query would be checked as
            // well.
            EXPECT_EQ(builder.getConstantHashByte(cid), expected);
            EXPECT_EQ(builder.getConstantHashByte(cid), expected);
        }

        builder.emitABC(VOP_RETURN, 0, 1, 0);
        builder.endFunction(1, 0);
        builder.setMainFunction(id);
    }
}

TEST(BytecodeBuilder, ImportIds)
{
    struct Case
    {
        uint32_t id;
        uint32_t expected;
        // Parts the id does not hold are expected as -1, since 0 is a valid part.
        int32_t count, id0, id1, id2;
    };

    // The top two bits hold the count, followed by three ten-bit parts from high to low. For (3,
    // 7) that is 2 << 30 | 3 << 20 | 7 << 10 = 0x80301C00. 1023 is the largest value a part can
    // hold, so those rows show that no part spills into its neighbour.
    const Case cases[] = {
        {BytecodeBuilder::getImportId(0), 0x40000000, 1, 0, -1, -1},
        {BytecodeBuilder::getImportId(1023), 0x7ff00000, 1, 1023, -1, -1},
        {BytecodeBuilder::getImportId(3, 7), 0x80301C00, 2, 3, 7, -1},
        {BytecodeBuilder::getImportId(1023, 1023), 0xbffffc00, 2, 1023, 1023, -1},
        {BytecodeBuilder::getImportId(1, 2, 3), 0xC0100803, 3, 1, 2, 3},
        {BytecodeBuilder::getImportId(1023, 1023, 1023), 0xffffffff, 3, 1023, 1023, 1023},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.id, c.expected);

        int32_t id0, id1, id2;
        EXPECT_EQ(BytecodeBuilder::decomposeImportId(c.id, id0, id1, id2), c.count);
        EXPECT_EQ(id0, c.id0);
        EXPECT_EQ(id1, c.id1);
        EXPECT_EQ(id2, c.id2);
    }

    int32_t id0, id1, id2;
    // The top two bits are clear, so the count is 0 and id0 is reported as absent, although lower
    // bits are set.
    EXPECT_EQ(BytecodeBuilder::decomposeImportId(0x12345, id0, id1, id2), 0);
    EXPECT_EQ(id0, -1);
}

TEST(BytecodeBuilder, ConstantsAreSharedByValueAndBits)
{
    OneFunction f(0, true);
    BytecodeBuilder& b = f.builder;

    double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN that differs from the usual quiet one in its lowest bit; memcpy sets the exact bits
    // without any conversion of the value.
    uint64_t otherNanBits = 0x7ff8000000000001ull;
    double otherNan;
    memcpy(&otherNan, &otherNanBits, sizeof(otherNan));

    std::string x1 = "x", x2 = "x";

    EXPECT_EQ(b.addConstantNumber(1.5), 0);
    EXPECT_EQ(b.addConstantNumber(1.5), 0);
    // Comparing with == would merge 0.0 with -0.0 and would not find a NaN again, since a NaN is
    // unequal to itself. The expected indices hold only if numbers are looked up by their bits.
    EXPECT_EQ(b.addConstantNumber(0.0), 1);
    EXPECT_EQ(b.addConstantNumber(-0.0), 2);
    EXPECT_EQ(b.addConstantNumber(nan), 3);
    EXPECT_EQ(b.addConstantNumber(nan), 3);
    EXPECT_EQ(b.addConstantNumber(otherNan), 4);
    EXPECT_EQ(b.addConstantInteger(0), 5); // integers are not numbers
    EXPECT_EQ(b.addConstantBoolean(false), 6);
    EXPECT_EQ(b.addConstantNil(), 7);
    EXPECT_EQ(b.addConstantBoolean(false), 6);
    EXPECT_EQ(b.addConstantString({x1.data(), 1}), 8);
    EXPECT_EQ(b.addConstantString({x2.data(), 1}), 8); // by content, not by pointer
    EXPECT_EQ(b.addConstantVector(1, 2, 3, 0), 9);
    EXPECT_EQ(b.addConstantVector(1, 2, 3, 0), 9);
    EXPECT_EQ(b.addConstantVector(1, 2, 3, 4), 10); // the w component is part of the key
    EXPECT_EQ(b.addImport(BytecodeBuilder::getImportId(8)), 11);
    EXPECT_EQ(b.addImport(BytecodeBuilder::getImportId(8)), 11);
    EXPECT_EQ(b.addConstantClosure(0), 12);
    EXPECT_EQ(b.addConstantClosure(0), 12);

    b.emitABC(VOP_RETURN, 0, 1, 0);
    const BlobReader::Function& fn = f.finish();

    ASSERT_EQ(fn.constants.size(), 13u);
    // Tags in index order: five numbers (2), then integer (9), boolean (1), nil (0), string (3),
    // two vectors (7), import (4) and closure (6).
    const uint8_t tags[] = {2, 2, 2, 2, 2, 9, 1, 0, 3, 7, 7, 4, 6};
    for (size_t i = 0; i < 13; ++i)
    {
        EXPECT_EQ(fn.constants[i].tag, tags[i]) << i;
    }

    // Compared as bits because -0.0 == 0.0 is true and would hide a lost sign.
    uint64_t negativeZeroBits = 0x8000000000000000ull;
    EXPECT_EQ(BlobReader::numberBits(fn.constants[2]), negativeZeroBits);
    EXPECT_EQ(BlobReader::numberBits(fn.constants[4]), otherNanBits);
    // One part, 8: 1 << 30 | 8 << 20 = 0x40800000.
    EXPECT_EQ(fn.constants[11].import, 0x40800000u);
    EXPECT_EQ(f.blob.strings, std::vector<std::string_view>{"x"});
}

TEST(BytecodeBuilder, StringsAreSharedAcrossFunctionsButConstantsAreNot)
{
    BytecodeBuilder b;

    uint32_t f0 = b.beginFunction(0);
    EXPECT_EQ(b.addConstantString(sref("x")), 0);
    EXPECT_EQ(b.addConstantNumber(2), 1);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    b.endFunction(1, 0);

    uint32_t f1 = b.beginFunction(0);
    // The number 2 had index 1 in f0 and gets 0 here, so constant lookup must start empty in each
    // function.
    EXPECT_EQ(b.addConstantNumber(2), 0);
    // "y" comes before "x" on purpose: it makes the constant indices run in another order than the
    // string table, so a mix-up of the two would show.
    EXPECT_EQ(b.addConstantString(sref("y")), 1);
    EXPECT_EQ(b.addConstantString(sref("x")), 2);
    EXPECT_EQ(b.addChildFunction(f0), 0);
    b.emitAD(VOP_NEWCLOSURE, 0, 0);
    b.emitABC(VOP_RETURN, 0, 2, 0);
    b.endFunction(1, 0);

    b.setMainFunction(f1);
    std::vector<std::string_view> table = b.getStringTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0], "x");
    EXPECT_EQ(table[1], "y");

    b.finalize();
    BlobReader::Blob blob = BlobReader::readChecked(b.getBytecode());

    EXPECT_EQ(blob.strings, (std::vector<std::string_view>{"x", "y"}));
    // String ids in the blob count from 1, while getStringTable() counts from 0: "x" is table[0]
    // and id 1, "y" is table[1] and id 2.
    EXPECT_EQ(blob.functions[f0].constants[0].id, 1u);
    EXPECT_EQ(blob.functions[f1].constants[1].id, 2u);
    EXPECT_EQ(blob.functions[f1].constants[2].id, 1u);
    EXPECT_EQ(blob.functions[f1].children, std::vector<uint32_t>{f0});
}

// A string is its text, wherever the text lives: prefixes of one buffer are different strings,
// a copy elsewhere is the same string, and a change of any one byte makes a different string,
// at every length around the hash's word boundaries.
TEST(BytecodeBuilder, StringsAreIdentifiedByTheirText)
{
    const std::string text = "abcdefghijklmnopqrst";
    const std::string copy = text;

    std::vector<std::string> changed;
    // The loops push 1 + 2 + ... + 20 = 210 strings, within the 400 reserved. Without the reserve
    // a reallocation could move the string objects, and short strings may keep their text inside
    // the object, leaving the builder's references dangling.
    changed.reserve(text.size() * text.size()); // the builder keeps references to these

    OneFunction f;
    std::vector<int32_t> prefixIds;

    // Starts at length 0, so the 20-letter text gives 21 prefixes with ids 0 to 20.
    for (size_t length = 0; length <= text.size(); ++length)
        prefixIds.push_back(f.builder.addConstantString({text.data(), length}));

    for (size_t length = 0; length <= text.size(); ++length)
    {
        EXPECT_EQ(prefixIds[length], int32_t(length));
        EXPECT_EQ(f.builder.addConstantString({copy.data(), length}), prefixIds[length]) << length;

        for (size_t pos = 0; pos < length; ++pos)
        {
            changed.push_back(text.substr(0, length));
            // '#' does not occur in the text, so every changed string differs from all prefixes
            // and from the other changed ones.
            changed.back()[pos] = '#';

            // The string just pushed is already counted: the first one gives 20 + 1 = 21, the id
            // right after the last prefix.
            int32_t expected = int32_t(text.size() + changed.size());
            EXPECT_EQ(f.builder.addConstantString({changed.back().data(), length}), expected) << length << " " << pos;
        }
    }

    f.finish();
    EXPECT_EQ(f.blob.strings.size(), text.size() + 1 + changed.size());
}

TEST(BytecodeBuilder, TableShapesAreSharedClassShapesAreNot)
{
    OneFunction f;
    BytecodeBuilder& b = f.builder;

    int32_t x = b.addConstantString(sref("x"));
    int32_t one = b.addConstantNumber(1);

    // A shape refers to its keys by constant index, and length says how many entries of keys are
    // in use.
    BytecodeBuilder::TableShape plain;
    plain.keys[0] = x;
    plain.length = 1;

    BytecodeBuilder::TableShape withValue = plain;
    // The value belongs to the key at the same position and is again a constant index. The keys
    // stay equal to those of the plain shape, so only the values can tell the two apart.
    withValue.constants[0] = one;
    withValue.hasConstants = true;

    BytecodeBuilder::TableShape empty;

    EXPECT_EQ(b.addConstantTable(plain), 2);
    EXPECT_EQ(b.addConstantTable(plain), 2);
    EXPECT_EQ(b.addConstantTable(withValue), 3);
    EXPECT_EQ(b.addConstantTable(withValue), 3);
    // the empty shape is never looked up, so each one is its own constant
    EXPECT_EQ(b.addConstantTable(empty), 4);
    EXPECT_EQ(b.addConstantTable(empty), 5);

    BytecodeBuilder::ClassShape shape;
    shape.name = x;
    EXPECT_EQ(b.addClassShape(shape), 6);
    EXPECT_EQ(b.addClassShape(shape), 7);

    b.emitABC(VOP_RETURN, 0, 1, 0);
    const BlobReader::Function& fn = f.finish();

    ASSERT_EQ(fn.constants.size(), 8u);
    EXPECT_EQ(fn.constants[2].tag, VCONST_TABLE);
    EXPECT_EQ(fn.constants[2].keys, std::vector<uint32_t>{uint32_t(x)});
    EXPECT_EQ(fn.constants[3].tag, VCONST_TABLE_WITH_CONSTANTS);
    EXPECT_EQ(fn.constants[3].values, std::vector<int32_t>{one});
    EXPECT_EQ(fn.constants[4].tag, VCONST_TABLE);
    EXPECT_TRUE(fn.constants[4].keys.empty());
    EXPECT_EQ(fn.constants[6].tag, VCONST_CLASS_SHAPE);
    EXPECT_EQ(fn.constants[7].tag, VCONST_CLASS_SHAPE);
}

TEST(BytecodeBuilder, ChildFunctionsAndTheirLimit)
{
    BytecodeBuilder b;
    b.beginFunction(0);

    EXPECT_EQ(b.addChildFunction(5), 0);
    EXPECT_EQ(b.addChildFunction(7), 1);
    EXPECT_EQ(b.addChildFunction(5), 0);

    // Indices 0 and 1 are taken, so id 100 gets index 2 and the loop ends when id 32865 gets
    // 32767, the largest index a signed 16-bit operand can hold.
    for (uint32_t fid = 100; b.addChildFunction(fid) < 32767; ++fid)
        ;

    // A full list still answers for children it already holds; only a new one is refused, with -1.
    EXPECT_EQ(b.addChildFunction(7), 1);
    EXPECT_EQ(b.addChildFunction(100), 2);
    EXPECT_EQ(b.addChildFunction(1000000), -1);
}

// the children of one function leave no index behind for the next
TEST(BytecodeBuilder, ChildIndicesStartOverInEveryFunction)
{
    BytecodeBuilder b;

    b.beginFunction(0);
    EXPECT_EQ(b.addChildFunction(3), 0);
    EXPECT_EQ(b.addChildFunction(9), 1);
    b.endFunction(1, 0);

    b.beginFunction(0);
    // Added in the opposite order from the first function, so an index left over from there would
    // show as 1 instead of 0.
    EXPECT_EQ(b.addChildFunction(9), 0);
    EXPECT_EQ(b.addChildFunction(3), 1);
    EXPECT_EQ(b.addChildFunction(9), 0);
}

TEST(BytecodeBuilder, PatchJumpD)
{
    struct Case
    {
        // Word positions of the jump and of the instruction it should reach.
        size_t source, target;
        bool accepted;
        int d;
        bool expands; // taken as a long jump, left for expandJumps
    };

    // The offset counts from the word after the jump, d = target - source - 1, so a jump to itself
    // is -1. From 0 to 32768 gives 32767, the last that fits in 16 bits; 32769 is still accepted
    // but needs expansion. From 0 to 8388609 gives 8388608, one more than a signed 24-bit offset
    // can hold, so it is refused.
    const Case cases[] = {
        {10, 10, true, -1, false},
        {10, 11, true, 0, false},
        {0, 32768, true, 32767, false},
        {32767, 0, true, -32768, false},
        {0, 32769, true, 0, true},
        {0, 40000, true, 0, true},
        {0, 8388609, false, 0, false},
        {0, 9000000, false, 0, false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.target));

        OneFunction f;
        f.nops(c.source);
        f.builder.emitAD(VOP_JUMP, 0, 0);
        EXPECT_EQ(f.builder.patchJumpD(c.source, c.target), c.accepted);
        // Fills the gap so that the RETURN lands exactly on a forward target. Refused jumps skip
        // this, which spares millions of words.
        if (c.accepted && c.target > c.source)
            f.nops(c.target - c.source - 1);
        f.builder.emitABC(VOP_RETURN, 0, 1, 0);

        // only a pending long jump makes expansion insert words
        size_t before = f.builder.getInstructionCount();
        EXPECT_TRUE(f.builder.expandJumps());
        EXPECT_EQ(f.builder.getInstructionCount(), before + (c.expands ? 2 : 0));

        const BlobReader::Function& fn = f.finish();
        // An expanded jump no longer sits at c.source, so its D is checked only when nothing was
        // inserted.
        if (!c.expands)
        {
            EXPECT_EQ(wordD(fn.code[c.source]), c.d);
        }
    }
}

TEST(BytecodeBuilder, PatchSkipC)
{
    struct Case
    {
        size_t target;
        bool accepted;
        uint32_t c;
    };

    // The FASTCALL1 sits at word 5 and c = target - 5 - 1: target 9 gives 3 and target 261 gives
    // 255, the most an 8-bit field holds. Target 262 would need 256.
    const Case cases[] = {
        {4, false, 0}, // the unsigned offset wraps
        {5, false, 0},
        {6, true, 0},
        {9, true, 3},
        {261, true, 255},
        {262, false, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);

        OneFunction f;
        f.nops(5);
        f.builder.emitABC(VOP_FASTCALL1, 2, 0, 0);
        EXPECT_EQ(f.builder.patchSkipC(5, c.target), c.accepted);
        // Covers words 6 to 305, so every forward target in the table lies inside the function.
        f.nops(300);
        f.builder.emitABC(VOP_RETURN, 0, 1, 0);

        const BlobReader::Function& fn = f.finish();
        // C is the top byte of the word. After a refused patch it must still be the 0 it was
        // emitted with.
        EXPECT_EQ(fn.code[5] >> 24, c.c);
        // The opcode and the A operand, 2, must survive the patch.
        EXPECT_EQ(fn.code[5] & 0xffffff, (2u << 8) | VOP_FASTCALL1);
    }
}

TEST(BytecodeBuilder, FoldJumpsFollowsForwardChains)
{
    // 0: JUMP -> 2, 1: JUMPIF -> 2, 2: JUMP -> 4, 3: LOADNIL, 4: JUMP -> 6, 5: LOADNIL, 6: RETURN
    OneFunction f;
    BytecodeBuilder& b = f.builder;

    b.emitAD(VOP_JUMP, 0, 0);
    b.emitAD(VOP_JUMPIF, 3, 0);
    b.emitAD(VOP_JUMP, 0, 0);
    b.emitABC(VOP_LOADNIL, 0, 0, 0);
    b.emitAD(VOP_JUMP, 0, 0);
    b.emitABC(VOP_LOADNIL, 0, 0, 0);
    // The operand 2 makes this word easy to recognize when it is copied over the jumps.
    b.emitABC(VOP_RETURN, 2, 1, 0);

    ASSERT_TRUE(b.patchJumpD(0, 2));
    ASSERT_TRUE(b.patchJumpD(1, 2));
    ASSERT_TRUE(b.patchJumpD(2, 4));
    ASSERT_TRUE(b.patchJumpD(4, 6));

    b.foldJumps();
    ASSERT_TRUE(b.expandJumps());

    const BlobReader::Function& fn = f.finish();
    uint32_t ret = fn.code[6];

    EXPECT_EQ(fn.code[0], ret); // a JUMP that lands on a RETURN becomes that RETURN
    // The chain 2 -> 4 -> 6 ends at word 6, so the new offset is 6 - 1 - 1 = 4. The condition
    // register 3 is kept.
    EXPECT_EQ(fn.code[1], uint32_t(VOP_JUMPIF | (3 << 8) | (4 << 16))); // a conditional jump only moves its target
    EXPECT_EQ(fn.code[2], ret);
    EXPECT_EQ(fn.code[4], ret);
}

TEST(BytecodeBuilder, FoldJumpsStopsAtBackwardJumps)
{
    // 0: JUMPIFNOT -> 2, 1: RETURN, 2: JUMP -> 1 (backward)
    OneFunction f;
    BytecodeBuilder& b = f.builder;

    b.emitAD(VOP_JUMPIFNOT, 0, 0);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    b.emitAD(VOP_JUMP, 0, 0);

    ASSERT_TRUE(b.patchJumpD(0, 2));
    ASSERT_TRUE(b.patchJumpD(2, 1));

    b.foldJumps();

    const BlobReader::Function& fn = f.finish();
    // The target stays word 2, offset 1. Following the backward jump on to word 1 would have given
    // 0.
    EXPECT_EQ(wordD(fn.code[0]), 1);
    // The backward JUMP is itself still replaced by the RETURN it lands on.
    EXPECT_EQ(fn.code[2], fn.code[1]);
}

TEST(BytecodeBuilder, FoldJumpsWaitsForLongJumps)
{
    OneFunction f;
    BytecodeBuilder& b = f.builder;

    b.emitAD(VOP_JUMP, 0, 0);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    // Lands on a RETURN, so folding would turn this JUMP into that RETURN if it were not held
    // back.
    ASSERT_TRUE(b.patchJumpD(0, 1));

    b.emitAD(VOP_JUMP, 0, 0);
    f.nops(40000);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    // The offset is 40003 - 2 - 1 = 40000, beyond 32767, so this jump is left pending.
    ASSERT_TRUE(b.patchJumpD(2, 40003));

    b.foldJumps();

    // no long jump was expanded yet, so nothing was folded either
    EXPECT_EQ(b.getInstructionCount(), 40004u);
    const BlobReader::Function& fn = f.finish();
    EXPECT_EQ(INSN_OP(fn.code[0]), uint32_t(VOP_JUMP));
    EXPECT_EQ(wordD(fn.code[0]), 0);
}

TEST(BytecodeBuilder, ExpandJumpsRoutesFarJumpsThroughJumpx)
{
    ScopedFlag<bool> feedback(FFlag::VornEmitCallFeedback, true);

    OneFunction f;
    BytecodeBuilder& b = f.builder;

    // 0: JUMP -> 101 (near, crosses the far jump), 5: JUMPIF -> 20006 (far, yet within D),
    // 8: CALLFB with slot 0, 40000: JUMPBACK -> 0 (beyond D, so the function has long jumps)
    b.setDebugLine(1);
    b.emitAD(VOP_JUMP, 0, 0);
    f.nops(4);
    b.setDebugLine(7);
    b.emitAD(VOP_JUMPIF, 3, 0);
    b.setDebugLine(1);
    f.nops(2);
    uint32_t slot = b.addFbSlot(VFT_CALL);
    b.emitABC(VOP_CALLFB, 0, 1, 1);
    b.emitAux(slot);
    // Fills up to an exact word. The subtraction is unsigned, so the current count must not have
    // passed the wanted position.
    f.nops(101 - b.getInstructionCount());
    b.emitABC(VOP_LOADNIL, 0, 0, 0);
    f.nops(20006 - b.getInstructionCount());
    b.emitABC(VOP_LOADNIL, 0, 0, 0);
    f.nops(40000 - b.getInstructionCount());
    b.emitAD(VOP_JUMPBACK, 0, 0);
    b.emitABC(VOP_RETURN, 0, 1, 0);

    ASSERT_TRUE(b.patchJumpD(0, 101));
    ASSERT_TRUE(b.patchJumpD(5, 20006));
    ASSERT_TRUE(b.patchJumpD(40000, 0));

    // The last two arguments are the start and end words. The three ranges reach across the far
    // jump at word 5, start on it, and lie before it, so each is shifted differently.
    b.pushDebugLocal(sref("spans"), 0, 2, 10);
    b.pushDebugLocal(sref("starts"), 1, 5, 6);
    b.pushDebugLocal(sref("before"), 2, 3, 3);
    b.pushLocalTypeInfo(VBT_NUMBER, 0, 2, 10);

    // Must follow the patches and the pushed locals, since it moves the recorded ranges along with
    // the code. Two jumps are expanded by two words each: 40002 + 4 = 40006.
    ASSERT_TRUE(b.expandJumps());
    EXPECT_EQ(b.getInstructionCount(), 40006u);

    const BlobReader::Function& fn = f.finish();

    // The target moved from 101 to 103 because two words went in at 5, so the near jump now needs
    // 103 - 0 - 1 = 102.
    EXPECT_EQ(wordD(fn.code[0]), 102);
    // The far jump moves to word 7 behind two new words. This one has offset 1, so code arriving
    // from above steps over the JUMPX at 6 and reaches the jump itself.
    EXPECT_EQ(fn.code[5], 0x00010017u);
    // The target is now 20008, and from the word after the JUMPX that is 20008 - 7 = 20001.
    EXPECT_EQ(fn.code[6], uint32_t(VOP_JUMPX) | (20001u << 8));
    // Offset -2 counts from word 8 and so lands on the JUMPX at 6. The condition and its register
    // 3 stay with the original jump.
    EXPECT_EQ(fn.code[7], uint32_t(VOP_JUMPIF) | (3u << 8) | (0xfffeu << 16));
    EXPECT_EQ(fn.code[103], uint32_t(VOP_LOADNIL));
    EXPECT_EQ(fn.code[20008], uint32_t(VOP_LOADNIL));
    EXPECT_EQ(fn.code[40002], 0x00010017u);
    // Counted from word 40004 back to word 0. The shift by 8 drops the upper bits of the negative
    // offset and leaves its low 24 bits in the word.
    EXPECT_EQ(fn.code[40003], uint32_t(VOP_JUMPX) | (uint32_t(-40004) << 8));
    EXPECT_EQ(fn.code[40004], uint32_t(VOP_JUMPBACK) | (0xfffeu << 16));

    // the inserted words carry the far jump's line
    std::vector<int> lines = decodeLines(fn);
    EXPECT_EQ(lines[5], 7);
    EXPECT_EQ(lines[6], 7);
    EXPECT_EQ(lines[7], 7);
    EXPECT_EQ(lines[8], 1);

    ASSERT_EQ(fn.locals.size(), 3u);
    // The start at 2 lies before the insertion and stays; the end at 10 lies after it and becomes
    // 12.
    EXPECT_EQ(fn.locals[0].startpc, 2u);
    EXPECT_EQ(fn.locals[0].endpc, 12u);
    // A range starting on the far jump follows the jump itself from 5 to 7, not the words put in
    // front of it.
    EXPECT_EQ(fn.locals[1].startpc, 7u);
    EXPECT_EQ(fn.locals[1].endpc, 8u);
    EXPECT_EQ(fn.locals[2].startpc, 3u);
    EXPECT_EQ(fn.locals[2].endpc, 3u);

    ASSERT_EQ(fn.typedLocals.size(), 1u);
    EXPECT_EQ(fn.typedLocals[0].startpc, 2u);
    // The blob stores a length here rather than an end: the range 2 to 10 became 2 to 12, so 8
    // grew to 10.
    EXPECT_EQ(fn.typedLocals[0].length, 10u);

    // the feedback slot still names its CALLFB
    ASSERT_EQ(fn.callSites.size(), 1u);
    // The CALLFB was emitted at word 8 and moved by the two words inserted at 5.
    EXPECT_EQ(fn.callSites[0].pc, 10u);
    EXPECT_EQ(INSN_OP(fn.code[10]), uint32_t(VOP_CALLFB));
}

TEST(BytecodeBuilder, ExpandJumpsRejectsJumpsBeyondJumpxReach)
{
    struct Case
    {
        size_t source, target;
        bool fits;
    };

    // one long jump: JUMPX reaches (new target) - (new source) words from the word before the jump
    const Case cases[] = {
        {0, 8388608, false}, // two inserted words push it one word past the reach
        {8388606, 0, true}, // backward, exactly at the reach
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);

        BytecodeBuilder b;
        b.beginFunction(0);
        // One more than the larger position, so that both the jump and its target exist as words.
        size_t size = std::max(c.source, c.target) + 1;
        for (size_t i = 0; i < size; ++i)
            b.emitAD(i == c.source ? VOP_JUMP : VOP_NOP, 0, 0);

        // Both distances are accepted here because patching measures them before insertion: the
        // forward one is 8388608 - 0 - 1 = 8388607.
        ASSERT_TRUE(b.patchJumpD(c.source, c.target));
        // Forward, the jump moves to 2 and the target to 8388610, a distance of 8388608 where
        // 8388607 is the most. Backward, the jump moves to 8388608 and the target stays at 0,
        // giving -8388608, the lowest signed 24-bit value.
        EXPECT_EQ(b.expandJumps(), c.fits);
    }
}

// Blobs are kept in chunks of a few hundred kilobytes: blobs that fill a chunk, cross into the next
// one, or are larger than a chunk all come back whole and in order.
TEST(BytecodeBuilder, BlobsOfEverySizeComeBackWhole)
{
    // At four bytes a word, 50'000 words take 200 kB and 100'000 take 400 kB. The single-word
    // functions at both ends show whether small blobs around the large ones are disturbed.
    const std::vector<size_t> wordCounts = {1, 50'000, 50'000, 100'000, 1};

    BytecodeBuilder b;
    uint32_t id = 0;

    for (size_t count : wordCounts)
    {
        id = b.beginFunction(0);
        // The word count doubles as the line number, so a function's line data can be told from
        // that of a function of another size.
        b.setDebugLine(int(count));

        // The remainder keeps the operand within int16_t and makes neighbouring words differ, so
        // lost or shifted code would show.
        for (size_t i = 0; i < count; ++i)
            b.emitAD(VOP_LOADN, 0, int16_t(i % 30'000));

        b.endFunction(1, 0);
    }

    b.setMainFunction(id);
    b.finalize();
    BlobReader::Blob blob = BlobReader::readChecked(b.getBytecode());

    ASSERT_EQ(blob.functions.size(), wordCounts.size());

    for (size_t f = 0; f < wordCounts.size(); ++f)
    {
        const BlobReader::Function& fn = blob.functions[f];
        ASSERT_EQ(fn.code.size(), wordCounts[f]) << f;
        // For 50'000 words the last operand is 49'999 % 30'000 = 19'999, and for 100'000 it is
        // 9'999.
        EXPECT_EQ(wordD(fn.code.back()), int((wordCounts[f] - 1) % 30'000)) << f;
        EXPECT_EQ(decodeLines(fn).back(), int(wordCounts[f])) << f;
    }
}
