/*
 * Pins the exact bytes that BytecodeBuilder writes and the fields that come back from them. Each
 * test opens a function, emits words, constants or debug records, closes the function, names the
 * main one and finalizes, in that order, before it takes the blob. The blob then goes through
 * BlobReader::readChecked, which throws on malformed or trailing bytes and checks jumps, operands
 * and constants. Feature switches choose the format version and so which optional fields are
 * present.
 */
#include "Vorn/BytecodeBuilder.h"

#include "BytecodeBlobReader.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <limits>

using namespace Vorn;
using BlobReader::bytes;

VORN_FASTFLAG(VornBytecodeCostModel)
VORN_FASTFLAG(VornEmitCallFeedback)
VORN_FASTFLAG(DebugVornUserDefinedClasses)

namespace
{

// Holds only the pointer and a strlen length, so the text must stay alive while the builder may
// read it; the tests pass literals.
BytecodeBuilder::StringRef sref(const char* text)
{
    return {text, strlen(text)};
}

// Builds one function (the main one) with `body`, closes it and decodes the blob.
template<typename Body>
BlobReader::Blob buildMain(Body body, uint8_t flags = 0, uint64_t cost = 0)
{
    BytecodeBuilder b;
    uint32_t id = b.beginFunction(0);
    body(b);
    b.endFunction(1, 0, flags, cost);
    b.setMainFunction(id);
    b.finalize();
    // The reader decodes a lasting copy of the bytes, so the returned records stay valid after the
    // local builder is gone.
    return BlobReader::readChecked(b.getBytecode());
}

} // namespace

TEST(BytecodeBlob, VersionFollowsTheFlags)
{
    struct Case
    {
        bool costModel, callFeedback, classes;
        uint8_t version;
    };

    // The highest feature decides: the cost model gives 12 whatever else is on, then call feedback
    // gives 11, then classes 10, and 9 is left with all three off.
    const Case cases[] = {
        {false, false, false, 9},
        {false, false, true, 10},
        {false, true, false, 11},
        {false, true, true, 11},
        {true, false, false, 12},
        {true, true, true, 12},
    };

    for (const Case& c : cases)
    {
        // The cast makes the version print as a number, since uint8_t would print as a character.
        SCOPED_TRACE(int(c.version));
        ScopedFlag<bool> costModel(FFlag::VornBytecodeCostModel, c.costModel);
        ScopedFlag<bool> callFeedback(FFlag::VornEmitCallFeedback, c.callFeedback);
        ScopedFlag<bool> classes(FFlag::DebugVornUserDefinedClasses, c.classes);

        EXPECT_EQ(BytecodeBuilder::getVersion(), c.version);

        BlobReader::Blob blob = buildMain(
            [](BytecodeBuilder& b) {
                b.emitABC(VOP_LOADNIL, 0, 0, 0);
                uint32_t slot = b.addFbSlot(VFT_CALL);
                b.emitABC(VOP_CALLFB, 0, 1, 1);
                // The slot is the second word of the call and must follow it directly, or a walk
                // by instruction length would take it for an instruction.
                b.emitAux(slot);
                b.emitABC(VOP_RETURN, 0, 1, 0);
            },
            VPF_HAS_COST, 300);

        EXPECT_EQ(blob.version, c.version);
        EXPECT_EQ(blob.typesVersion, 3);

        const BlobReader::Function& f = blob.functions[0];

        // call sites exist from version 11 on, and are listed only with call feedback on
        ASSERT_EQ(f.callSites.size(), c.callFeedback ? 1u : 0u);
        if (c.callFeedback)
        {
            EXPECT_EQ(f.callSites[0].kind, VFT_CALL);
            // LOADNIL fills word 0, so the call is at word 1.
            EXPECT_EQ(f.callSites[0].pc, 1u);
        }

        // The cost is passed on each pass of the loop, but the record has a place for it only from
        // version 12 on.
        EXPECT_EQ(f.hasCost, c.version == 12);
        if (f.hasCost)
        {
            EXPECT_EQ(f.cost, 300u);
        }
    }
}

TEST(BytecodeBlob, EmptyChunk)
{
    // The function record common to all three versions, 21 bytes long. Code words are
    // little-endian, so each opcode comes first in its group of four.
    const std::string record = bytes({
        0, 0, 0, 1, VPF_NATIVE_COLD, // maxstacksize, numparams, numupvalues, isvararg, flags
        0, // no type info
        2, 0x41, 0, 0, 0, 0x16, 0, 1, 0, // PREPVARARGS 0, RETURN R0 0
        0, 0, // constants, children
        1, 0, // linedefined, no debug name
        0, 0, // no line info, no debug info
    });

    struct Case
    {
        bool costModel, callFeedback;
        std::string expected;
    };

    // The header is the version, the types version, no strings, no userdata types and one
    // function; the last byte is the main function id. Version 11 adds an empty call site list
    // after the record. Version 12 does too, and also puts the record's size in front, counting
    // that extra byte: 21 + 1 = 22.
    const Case cases[] = {
        {false, false, bytes({9, 3, 0, 0, 1}) + record + bytes({0})},
        {false, true, bytes({11, 3, 0, 0, 1}) + record + bytes({0, 0})},
        {true, false, bytes({12, 3, 0, 0, 1, int(record.size() + 1)}) + record + bytes({0, 0})},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.expected[0]));
        ScopedFlag<bool> costModel(FFlag::VornBytecodeCostModel, c.costModel);
        ScopedFlag<bool> callFeedback(FFlag::VornEmitCallFeedback, c.callFeedback);
        // Classes would raise the first case from version 9 to 10.
        ScopedFlag<bool> classes(FFlag::DebugVornUserDefinedClasses, false);

        BytecodeBuilder b;
        uint32_t id = b.beginFunction(0, true);
        b.emitABC(VOP_PREPVARARGS, 0, 0, 0);
        b.emitABC(VOP_RETURN, 0, 1, 0);
        b.setDebugFunctionLineDefined(1);
        b.endFunction(0, 0, VPF_NATIVE_COLD);
        b.setMainFunction(id);
        b.finalize();

        EXPECT_EQ(b.getBytecode(), c.expected);
        BlobReader::readChecked(b.getBytecode());
    }
}

TEST(BytecodeBlob, LineInfo)
{
    // Emits one word for each line. The line is set first, as it applies to the words emitted
    // after it.
    auto withLines = [](std::vector<int> lines) {
        return buildMain([&](BytecodeBuilder& b) {
            for (int line : lines)
            {
                b.setDebugLine(line);
                b.emitABC(VOP_LOADNIL, 0, 0, 0);
            }
        });
    };

    {
        SCOPED_TRACE("a range above 255 halves the span");
        BlobReader::Function f = withLines({1, 2, 300}).functions[0];
        ASSERT_TRUE(f.hasLines);
        EXPECT_EQ(f.lineGapLog2, 1);
        // Each byte is the change from the previous word's distance to its block's lowest line.
        // The distances 0, 1, 0 give 0, 1 and -1, stored as 255.
        EXPECT_EQ(f.lineOffsets, bytes({0, 1, 255}));
        // Block baselines are stored as differences too: 1 - 0 and 300 - 1.
        EXPECT_EQ(f.baselineDeltas.toVector(), (std::vector<uint32_t>{1, 299}));
        EXPECT_EQ(decodeLines(f), (std::vector<int>{1, 2, 300}));
    }

    {
        SCOPED_TRACE("one line keeps the largest span");
        BlobReader::Function f = withLines({42, 42, 42, 42}).functions[0];
        EXPECT_EQ(f.lineGapLog2, 24);
        EXPECT_EQ(f.lineOffsets, bytes({0, 0, 0, 0}));
        EXPECT_EQ(f.baselineDeltas.toVector(), (std::vector<uint32_t>{42}));
    }

    {
        SCOPED_TRACE("a range of exactly 255 still fits one block");
        BlobReader::Function f = withLines({1, 256}).functions[0];
        EXPECT_EQ(f.lineGapLog2, 24);
        EXPECT_EQ(f.lineOffsets, bytes({0, 255}));
        // A range of 256 is one too many for a byte, so each word gets a block of its own.
        EXPECT_EQ(withLines({1, 257}).functions[0].lineGapLog2, 0);
    }

    {
        SCOPED_TRACE("a line set but given to no word does not widen the blocks");
        BlobReader::Function f = buildMain([](BytecodeBuilder& b) {
            b.setDebugLine(1);
            b.emitABC(VOP_LOADNIL, 0, 0, 0);
            // Replaced before any word is emitted, so 5000 must not count towards the range.
            b.setDebugLine(5000);
            b.setDebugLine(2);
            b.emitABC(VOP_LOADNIL, 0, 0, 0);
        }).functions[0];
        EXPECT_EQ(f.lineGapLog2, 24);
        EXPECT_EQ(decodeLines(f), (std::vector<int>{1, 2}));
    }

    {
        SCOPED_TRACE("a word without a line drops the line info");
        EXPECT_FALSE(withLines({3, 0, 4}).functions[0].hasLines);
        EXPECT_TRUE(withLines({3, -1, 4}).functions[0].hasLines);
        // a function starts on line 0, so setting 0 first changes nothing
        EXPECT_FALSE(withLines({0, 3}).functions[0].hasLines);

        // code before the first line set has no line either, however many lines follow
        BlobReader::Function f = buildMain([](BytecodeBuilder& b) {
            b.emitABC(VOP_LOADNIL, 0, 0, 0);
            b.setDebugLine(3);
            b.emitABC(VOP_LOADNIL, 0, 0, 0);
        }).functions[0];
        EXPECT_FALSE(f.hasLines);
    }

    {
        SCOPED_TRACE("a function without code has no line info");
        BlobReader::Function f = withLines({}).functions[0];
        EXPECT_FALSE(f.hasLines);
        EXPECT_TRUE(f.code.empty());
    }

    {
        SCOPED_TRACE("later blocks shrink the span again");
        // ten words on line 1 give span 8; the jump to 1000 at word 10 then forces span 2
        std::vector<int> lines(10, 1);
        lines.push_back(1000);
        lines.push_back(1001);
        BlobReader::Function f = withLines(lines).functions[0];
        EXPECT_EQ(f.lineGapLog2, 1);
        EXPECT_EQ(decodeLines(f), lines);
    }

    {
        SCOPED_TRACE("lines of every shape come back");
        std::vector<int> lines;
        // A fixed seed and wrapping unsigned arithmetic give the same lines on each run, so a
        // failure can be repeated.
        uint32_t seed = 12345;
        for (int i = 0; i < 3000; ++i)
        {
            seed = seed * 1103515245 + 12345;
            // The upper bits are used because the low bits of such a generator repeat after a
            // short period.
            int step = int((seed >> 16) % 64);
            int line = lines.empty() ? 1 : lines.back();
            // mostly forward drift, sometimes far jumps in both directions
            line = step == 0 ? line + 5000 : step == 1 ? std::max(1, line - 3000) : line + step % 3;
            // Backward jumps stop at 1, since a line of 0 would drop the line info and leave
            // nothing to compare.
            lines.push_back(line);
        }
        EXPECT_EQ(decodeLines(withLines(lines).functions[0]), lines);
    }
}

TEST(BytecodeBlob, IntegerConstants)
{
    struct Case
    {
        int64_t value;
        std::string raw;
    };

    // After the tag comes a sign byte and then the magnitude, seven bits to a byte with the lowest
    // first. So -128 is sign 1 and 128, written 0x80 0x01. The smallest value has magnitude 2^63,
    // which fits only an unsigned 64-bit number and needs a tenth byte for its top bit.
    const Case cases[] = {
        {0, bytes({9, 0, 0})},
        {-1, bytes({9, 1, 1})},
        {127, bytes({9, 0, 0x7f})},
        {-128, bytes({9, 1, 0x80, 0x01})},
        {std::numeric_limits<int64_t>::max(), bytes({9, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
        {std::numeric_limits<int64_t>::min(), bytes({9, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        BlobReader::Blob blob = buildMain([&](BytecodeBuilder& b) { b.emitAD(VOP_LOADK, 0, int16_t(b.addConstantInteger(c.value))); });

        ASSERT_EQ(blob.functions[0].constants.size(), 1u);
        EXPECT_EQ(blob.functions[0].constants[0].raw, c.raw);
    }
}

TEST(BytecodeBlob, VarintLengths)
{
    struct Case
    {
        size_t length;
        std::string varint;
    };

    // Each byte carries seven bits, and its high bit says that another follows. 200 is 72 + 1 *
    // 128, so 0xc8 0x01. The lengths 127 and 16383 are the last that fit in one and two bytes.
    const Case cases[] = {
        {0, bytes({0})},
        {1, bytes({1})},
        {127, bytes({0x7f})},
        {128, bytes({0x80, 0x01})},
        {200, bytes({0xc8, 0x01})},
        {16383, bytes({0xff, 0x7f})},
        {16384, bytes({0x80, 0x80, 0x01})},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 's');

        // Built by hand rather than with buildMain, because the test needs the raw blob and not
        // only its decoded form.
        BytecodeBuilder b;
        uint32_t id = b.beginFunction(0);
        b.emitAD(VOP_LOADK, 0, int16_t(b.addConstantString({text.data(), text.size()})));
        b.endFunction(1, 0);
        b.setMainFunction(id);
        b.finalize();

        const std::string& blob = b.getBytecode();
        // version, types version, string count 1, then the length and the bytes
        EXPECT_EQ(blob.substr(3, c.varint.size()), c.varint);
        EXPECT_EQ(blob.substr(3 + c.varint.size(), c.length), text);
        EXPECT_EQ(BlobReader::readChecked(blob).strings, std::vector<std::string_view>{text});
    }
}

TEST(BytecodeBlob, NegativeLineDefinedIsSignExtended)
{
    auto recordWith = [](int line) {
        return buildMain([&](BytecodeBuilder& b) {
            b.emitABC(VOP_RETURN, 0, 1, 0);
            b.setDebugFunctionLineDefined(line);
        }).functions[0];
    };

    BlobReader::Function negative = recordWith(-1);
    BlobReader::Function positive = recordWith(1);

    EXPECT_EQ(negative.linedefined, -1);
    // Ten bytes means the sign was extended to 64 bits; -1 as 32 bits would take five. The two
    // records differ in nothing else, so their sizes show it.
    EXPECT_EQ(negative.raw.size(), positive.raw.size() + 9); // ten varint bytes instead of one
}

TEST(BytecodeBlob, ConstantPayloads)
{
    // Constants are numbered in the order they are added, and later ones refer to earlier ones by
    // that index. No instruction uses them, yet all are written.
    BlobReader::Blob blob = buildMain([](BytecodeBuilder& b) {
        int32_t x = b.addConstantString(sref("x")); // K0
        int32_t y = b.addConstantString(sref("y")); // K1
        b.addConstantNil(); // K2
        b.addConstantBoolean(true); // K3
        int32_t half = b.addConstantNumber(1.5); // K4
        b.addImport(BytecodeBuilder::getImportId(x, y)); // K5
        b.addConstantVector(1, 2, 3, 4); // K6

        BytecodeBuilder::TableShape plain;
        plain.keys[0] = x;
        plain.length = 1;
        b.addConstantTable(plain); // K7

        BytecodeBuilder::TableShape valued;
        valued.keys[0] = x;
        valued.keys[1] = y;
        valued.constants[0] = half;
        // A key without a constant value. It is still written, as four 0xff bytes.
        valued.constants[1] = -1;
        valued.length = 2;
        valued.hasConstants = true;
        b.addConstantTable(valued); // K8

        BytecodeBuilder::ClassShape shape;
        shape.name = x;
        shape.properties = {y};
        shape.methods = {x, y};
        b.addClassShape(shape); // K9

        b.emitABC(VOP_RETURN, 0, 1, 0);
    });

    const std::vector<BlobReader::Constant>& k = blob.functions[0].constants;
    // Stops here on a wrong count, since the loop below indexes ten entries.
    ASSERT_EQ(k.size(), 10u);

    // String constants hold string ids that start at 1, while imports, tables and classes hold
    // constant indexes that start at 0. The import id keeps its part count in the top two bits and
    // ten bits for each part, so K0 then K1 is 2 << 30 plus 1 << 10, or 0x80000400 in
    // little-endian bytes.
    const std::string expected[] = {
        bytes({3, 1}),
        bytes({3, 2}),
        bytes({0}),
        bytes({1, 1}),
        bytes({2, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}),
        bytes({4, 0x00, 0x04, 0x00, 0x80}),
        bytes({7, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0, 0, 0x80, 0x40}),
        bytes({5, 1, 0}),
        bytes({8, 2, 0, 4, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}),
        bytes({10, 0, 1, 2, 1, 0, 1}),
    };

    for (size_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(k[i].raw, expected[i]) << "K" << i;
    }
}

TEST(BytecodeBlob, ClosureConstantsAndChildrenPointBackwards)
{
    BytecodeBuilder b;

    // The inner function is closed before the outer one begins, so it has the lower id that the
    // outer one can refer to.
    uint32_t inner = b.beginFunction(1);
    b.emitABC(VOP_RETURN, 0, 2, 0);
    b.endFunction(1, 0);

    uint32_t outer = b.beginFunction(0);
    // NEWCLOSURE takes an index into the function's child list, while DUPCLOSURE takes an index
    // into its constants. Both lead to the inner function here.
    b.emitAD(VOP_NEWCLOSURE, 0, int16_t(b.addChildFunction(inner)));
    b.emitAD(VOP_DUPCLOSURE, 1, int16_t(b.addConstantClosure(inner)));
    b.emitABC(VOP_RETURN, 0, 3, 0);
    b.endFunction(2, 0);

    b.setMainFunction(outer);
    // One word in the inner function and three in the outer.
    EXPECT_EQ(b.getTotalInstructionCount(), 4u);
    b.finalize();

    BlobReader::Blob blob = BlobReader::readChecked(b.getBytecode());
    ASSERT_EQ(blob.functions.size(), 2u);
    EXPECT_EQ(blob.functions[inner].numparams, 1);
    EXPECT_EQ(blob.functions[outer].children, std::vector<uint32_t>{inner});
    EXPECT_EQ(blob.functions[outer].constants[0].raw, bytes({6, int(inner)}));
}

TEST(BytecodeBlob, UserdataTypeNames)
{
    BytecodeBuilder b;
    uint32_t shared = b.addUserdataType("x");
    b.addUserdataType("Unused");
    uint32_t buffer = b.addUserdataType("Buf");

    // Type numbers count from the base in the order of registration, so the third name is base +
    // 2. The optional bit is ignored in the lookup, and a number past the last name or below the
    // base gives null.
    EXPECT_STREQ(b.tryGetUserdataTypeName(VornBytecodeType(VBT_TAGGED_USERDATA_BASE + 2)), "Buf");
    EXPECT_STREQ(b.tryGetUserdataTypeName(VornBytecodeType((VBT_TAGGED_USERDATA_BASE + 1) | VBT_OPTIONAL_BIT)), "Unused");
    EXPECT_EQ(b.tryGetUserdataTypeName(VornBytecodeType(VBT_TAGGED_USERDATA_BASE + 3)), nullptr);
    EXPECT_EQ(b.tryGetUserdataTypeName(VBT_NUMBER), nullptr);

    uint32_t id = b.beginFunction(0);
    b.emitAD(VOP_LOADK, 0, int16_t(b.addConstantString(sref("x"))));
    b.endFunction(1, 0);

    // Only types marked as used are written, and the marks have to be set before finalize.
    // "Unused" therefore appears neither in the strings nor in the type list.
    b.useUserdataType(shared);
    b.useUserdataType(buffer);
    b.setMainFunction(id);
    b.finalize();

    BlobReader::Blob blob = BlobReader::readChecked(b.getBytecode());

    // names get ids after the functions' strings, unless they are one of them
    EXPECT_EQ(blob.strings, (std::vector<std::string_view>{"x", "Buf"}));
    ASSERT_EQ(blob.userdataTypes.size(), 2u);
    // Written indexes count registrations from 1, so a skipped type leaves a gap: 1 is followed by
    // 3.
    EXPECT_EQ(blob.userdataTypes[0].index, 1);
    // Shares string id 1 with the constant "x" of the function, so the text is stored once.
    EXPECT_EQ(blob.userdataTypes[0].name, 1u);
    EXPECT_EQ(blob.userdataTypes[1].index, 3);
    EXPECT_EQ(blob.userdataTypes[1].name, 2u);
}

TEST(BytecodeBlob, TypeInfoBlock)
{
    BlobReader::Blob blob = buildMain([](BytecodeBuilder& b) {
        b.setFunctionTypeInfo(bytes({VBT_FUNCTION, 2, VBT_NUMBER, VBT_STRING | VBT_OPTIONAL_BIT}));
        b.pushUpvalTypeInfo(VBT_TABLE);
        b.pushLocalTypeInfo(VBT_NUMBER, 3, 1, 4);
        b.emitABC(VOP_RETURN, 0, 1, 0);
    });

    const BlobReader::Function& f = blob.functions[0];
    // The first five bytes are the fixed header of the record. The 12 is the size of what follows:
    // three counts, four bytes of function type, one upvalue and four for the local. The local's
    // end is stored as a length, so the range 1 to 4 is written as 1, 3.
    EXPECT_EQ(f.raw.substr(5, 13), bytes({12, 4, 1, 1, VBT_FUNCTION, 2, VBT_NUMBER, VBT_STRING | 0x80, VBT_TABLE, VBT_NUMBER, 3, 1, 3}));

    // typed locals alone still need the block
    BlobReader::Blob localsOnly = buildMain([](BytecodeBuilder& b) {
        b.pushLocalTypeInfo(VBT_VECTOR, 0, 0, 1);
        b.emitABC(VOP_RETURN, 0, 1, 0);
    });
    // With no function type and no upvalues, the size is three counts plus four bytes for the
    // local.
    EXPECT_EQ(localsOnly.functions[0].raw.substr(5, 8), bytes({7, 0, 0, 1, VBT_VECTOR, 0, 0, 1}));
}

TEST(BytecodeBlob, DebugInfoAndName)
{
    BlobReader::Blob blob = buildMain([](BytecodeBuilder& b) {
        b.setDebugFunctionName(sref("main"));
        b.emitABC(VOP_LOADNIL, 2, 0, 0);
        b.emitABC(VOP_RETURN, 0, 1, 0);
        b.pushDebugLocal(sref("a"), 2, 1, 2);
        b.pushDebugUpval(sref("up"));
    });

    const BlobReader::Function& f = blob.functions[0];
    // String ids follow the order of first use, so the debug records below refer to 1, 2 and 3; a
    // name of 0 would mean none.
    EXPECT_EQ(blob.strings, (std::vector<std::string_view>{"main", "a", "up"}));
    EXPECT_EQ(f.debugname, 1u);
    ASSERT_TRUE(f.hasDebugInfo);
    ASSERT_EQ(f.locals.size(), 1u);
    EXPECT_EQ(f.locals[0].name, 2u);
    EXPECT_EQ(f.locals[0].startpc, 1u);
    // The end is exclusive and may equal the code size, here two words.
    EXPECT_EQ(f.locals[0].endpc, 2u);
    EXPECT_EQ(f.locals[0].reg, 2);
    EXPECT_EQ(f.upvalueNames, std::vector<uint32_t>{3});
}

TEST(BytecodeBlob, EncoderRewritesWordsAfterTheListing)
{
    struct NopToBreak : BytecodeEncoder
    {
        void encode(uint32_t* data, size_t count) override
        {
            // Goes word by word without skipping second words. Comparing the whole word works
            // because a NOP without operands is just its opcode.
            for (size_t i = 0; i < count; ++i)
                if (data[i] == VOP_NOP)
                    data[i] = VOP_BREAK;
        }
    } encoder;

    BytecodeBuilder b(&encoder);
    b.setDumpFlags(BytecodeBuilder::DumpCode);
    uint32_t id = b.beginFunction(0);
    b.emitABC(VOP_NOP, 0, 0, 0);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    b.endFunction(1, 0);
    b.setMainFunction(id);
    b.finalize();

    // NOP has no line in the listing, and the BREAK put in its place by the encoder does not show
    // either, although the blob holds it.
    EXPECT_EQ(b.dumpFunction(id), "RETURN R0 0\n");
    EXPECT_EQ(BlobReader::readChecked(b.getBytecode()).functions[0].code[0], uint32_t(VOP_BREAK));
}

TEST(BytecodeBlob, ErrorBlob)
{
    // An error is a zero byte, where a blob has its version, followed by the message. The expected
    // strings need explicit lengths, because building them from a plain literal would stop at that
    // zero: ":3: bad" has 7 characters, so 8 in all.
    EXPECT_EQ(BytecodeBuilder::getError("x"), std::string("\0x", 2));
    EXPECT_EQ(BytecodeBuilder::getError(""), std::string(1, '\0'));
    EXPECT_EQ(BytecodeBuilder::getError(":3: bad"), std::string("\0:3: bad", 8));
}
