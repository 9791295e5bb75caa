/*
 * Tests readBlob on three kinds of input: compiled blobs, cut short or with single bytes changed;
 * small blobs written by hand with one section spoiled; and hand-written blobs whose decoded
 * fields are compared one by one. HandRecord and HandBlob hold each section as ready bytes, and
 * write() joins them in format order, as the version demands. A decoded blob holds views into its
 * input, so the input has to outlive it.
 */
#include "Vorn/BytecodeReader.h"

#include "BytecodeBlobReader.h"

#include "Vorn/Bytecode.h"
#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Vorn;
using BlobReader::bytes;

VORN_FASTFLAG(VornBytecodeCostModel)
VORN_FASTFLAG(VornEmitCallFeedback)
VORN_FASTFLAG(DebugVornUserDefinedClasses)

namespace
{

// Seven bits go in each byte, lowest first, with the high bit set while more follow: 300 gives
// 0xac 0x02. The do loop makes 0 one byte and not none.
std::string varint(uint64_t value)
{
    std::string result;
    do
    {
        result += char((value & 127) | (value >= 128 ? 128 : 0));
        value >>= 7;
    } while (value);
    return result;
}

std::string u32(uint32_t value)
{
    return bytes({int(value & 0xff), int((value >> 8) & 0xff), int((value >> 16) & 0xff), int(value >> 24)});
}

const uint32_t kReturnWord = BlobReader::wordABC(VOP_RETURN, 0, 1, 0);

// A function record written field by field, so that a case can spoil one of them.
struct HandRecord
{
    std::string header = bytes({2, 1, 0, 0}); // maxstacksize, numparams, numupvalues, isvararg
    std::string flags = bytes({0});
    std::string typeInfo = varint(0);
    std::string code = varint(1) + u32(kReturnWord);
    std::string constants = varint(0);
    std::string children = varint(0);
    std::string names = varint(1) + varint(0); // linedefined, debug name
    std::string lines = bytes({0});
    std::string debug = bytes({0});
    std::string callSites = varint(0);
    // Stays empty while flags lacks VPF_HAS_COST; a case that sets that bit has to supply the
    // value too.
    std::string cost;
    std::string extra; // bytes past the last field, which version 12 skips

    // Leaves out the fields that the given version does not have yet. The extra bytes are not
    // added here, so the result can also be compared with the raw view of a decoded function.
    std::string fields(uint8_t version) const
    {
        std::string result = header;
        if (version >= 4)
            result += flags + typeInfo;
        result += code + constants + children + names + lines + debug;
        if (version >= 11)
            result += callSites;
        if (version >= 12)
            result += cost;
        return result;
    }
};

struct HandBlob
{
    uint8_t version = 12;
    uint8_t typesVersion = 3;
    // One string, "x". String ids count from 1, so 1 is the only id that names a string here.
    std::string strings = varint(1) + varint(1) + "x";
    // A list of index and name id pairs that ends with a 0 byte; here it is empty.
    std::string userdataTypes = bytes({0});
    std::vector<HandRecord> records{HandRecord()};
    std::string recordSize; // in place of the true size, when set
    std::string mainFunction = varint(0);

    // The sections carry no markers, so their order and version checks must match the reader's.
    // Userdata types depend on typesVersion alone: a blob of version 3, which has no type version
    // byte, needs typesVersion 0.
    std::string write() const
    {
        std::string result(1, char(version));
        if (version >= 4)
            result += char(typesVersion);
        result += strings;
        if (typesVersion >= 3)
            result += userdataTypes;

        result += varint(records.size());
        for (const HandRecord& record : records)
        {
            // The extra bytes count toward the record size, which is how a reader of version 12
            // can step over fields it does not know.
            std::string fields = record.fields(version) + record.extra;
            if (version >= 12)
                result += recordSize.empty() ? varint(fields.size()) : recordSize;
            result += fields;
        }

        return result + mainFunction;
    }
};

// An empty result means success. The blob keeps views into the data, and callers pass temporaries,
// hence keepAlive.
std::optional<BlobError> decode(const std::string& data, BytecodeBlob& blob)
{
    return readBlob(BlobReader::keepAlive(data), blob);
}

// An empty view passes wherever it points, since it covers no bytes and may have no pointer at
// all.
bool inside(std::string_view view, const char* begin, size_t size)
{
    return view.empty() || (view.data() >= begin && view.data() + view.size() <= begin + size);
}

// Views of a decoded blob all lie in the bytes it was decoded from.
void expectViewsInside(const BytecodeBlob& blob, const char* begin, size_t size)
{
    for (std::string_view s : blob.strings)
        EXPECT_TRUE(inside(s, begin, size));

    EXPECT_TRUE(inside(blob.trailing, begin, size));

    for (const BlobFunction& f : blob.functions)
    {
        for (std::string_view view :
            {f.raw, f.trailing, f.typeInfo, f.signature, f.upvalueTypes, f.code.raw(), f.lineOffsets, f.baselineDeltas.raw()})
            EXPECT_TRUE(inside(view, begin, size));
        for (const BlobConstant& k : f.constants)
            EXPECT_TRUE(inside(k.raw, begin, size));
    }
}

// Blobs of the compiler that reach every section of the format: debug and type info, userdata
// types, call sites, costs, classes and constants of each kind.
std::vector<std::string> realBlobs()
{
    static const char* const userdataTypes[] = {"Part", nullptr};

    const char* source = R"(
local t = {a = 1, b = "s", c = true}
local v = Vector3.new(1, 2, 3)
local function f(a: number, b: string?, p: Part)
    local s = a .. (b or "")
    for i = 1, 10 do s = s .. i end
    for k, x in pairs(t) do print(k, x, s) end
    return math.max(a, 2), t.a, -1e300, v, game.Workspace.Part
end
class Point
public x
function len(self) return self.x end
end
print(f(1, "x", nil), Point)
)";

    std::vector<std::string> blobs;

    // The levels differ in more than optimization: level 0 asks for no type info, and only level 2
    // turns on call feedback and the cost model, so the reader meets blobs with and without these
    // sections.
    for (int level = 0; level <= 2; ++level)
    {
        ScopedFlag<bool> classes(FFlag::DebugVornUserDefinedClasses, true);
        ScopedFlag<bool> callFeedback(FFlag::VornEmitCallFeedback, level == 2);
        ScopedFlag<bool> costModel(FFlag::VornBytecodeCostModel, level == 2);

        CompileOptions options;
        options.optimizationLevel = level;
        options.debugLevel = level;
        options.typeInfoLevel = level > 0;
        options.vectorLib = "Vector3";
        options.vectorCtor = "new";
        options.userdataTypeNames = userdataTypes;

        blobs.push_back(compile(source, options));
        // A first byte of 0 marks a failed compile, and the rest is its message, printed here.
        EXPECT_NE(blobs.back()[0], 0) << blobs.back();
    }

    return blobs;
}

} // namespace

// Cuts each blob at every length from 0 to one byte short. The main function id is the last field,
// so even the longest cut lacks a byte of it and has to be refused.
TEST(BytecodeReader, EveryTruncationOfARealBlobIsRefused)
{
    for (const std::string& blob : realBlobs())
    {
        BytecodeBlob decoded;
        ASSERT_FALSE(decode(blob, decoded));

        for (size_t size = 0; size < blob.size(); ++size)
        {
            // an allocation of exactly the truncated size, so that the sanitizer sees any read past it
            std::unique_ptr<char[]> copy(new char[size]);
            std::copy(blob.begin(), blob.begin() + size, copy.get());

            std::optional<BlobError> error = readBlob(std::string_view(copy.get(), size), decoded);
            ASSERT_TRUE(error) << "a blob cut to " << size << " of " << blob.size() << " bytes was accepted";
            EXPECT_LE(error->offset, size);
        }
    }
}

// Changes one byte at a time in the last blob, the one compiled with call feedback and the cost
// model. The result may be refused or may still decode; either way the error offset or the views
// must stay within the buffer.
TEST(BytecodeReader, SpoiledBytesNeverLeadOutsideTheBlob)
{
    std::string blob = realBlobs().back();

    for (size_t at = 0; at < blob.size(); ++at)
        for (int value : {0x00, 0x7f, 0xff})
        {
            std::unique_ptr<char[]> copy(new char[blob.size()]);
            std::copy(blob.begin(), blob.end(), copy.get());
            copy[at] = char(value);

            BytecodeBlob decoded;
            if (std::optional<BlobError> error = readBlob(std::string_view(copy.get(), blob.size()), decoded))
            {
                EXPECT_LE(error->offset, blob.size());
                continue;
            }

            expectViewsInside(decoded, copy.get(), blob.size());
            // decodeLines gives one line for each code word, AUX words included, or none when the
            // function has no line info.
            for (const BlobFunction& f : decoded.functions)
                EXPECT_EQ(decodeLines(f).size(), f.hasLines ? f.code.size() : 0);
        }
}

TEST(BytecodeReader, MalformedBlobsAreRefused)
{
    struct Case
    {
        const char* name;
        void (*spoil)(HandBlob&);
        // Part of the message is enough to match, and it ties the case to the check it is meant
        // for, not to some other refusal.
        const char* message;
    };

    // Each case spoils one section of a blob with one string and one function. The import id 1 <<
    // 30 | 1 << 20 has a path of one name, counted in the top two bits, at constant index 1, while
    // only index 0 exists. Nine 0xff bytes of a varint fill 9 * 7 = 63 bits, so 0x02 in the tenth
    // would set bit 64, one more than a 64-bit value has.
    const Case cases[] = {
        {"error blob", [](HandBlob& b) { b.version = 0; }, "compile error"},
        {"version too old", [](HandBlob& b) { b.version = 2; }, "unsupported bytecode version"},
        {"version too new", [](HandBlob& b) { b.version = 13; }, "unsupported bytecode version"},
        {"type version 0", [](HandBlob& b) { b.typesVersion = 0; }, "unsupported type version"},
        {"type version 4", [](HandBlob& b) { b.typesVersion = 4; }, "unsupported type version"},
        {"string count past the end", [](HandBlob& b) { b.strings = varint(1000) + varint(1) + "x"; }, "count"},
        {"string past the end", [](HandBlob& b) { b.strings = varint(1) + varint(90) + "x"; }, "ends"},
        {"userdata type without a name",
            [](HandBlob& b) {
                b.userdataTypes = bytes({1, 0, 0});
            },
            "string id"},
        {"userdata type naming no string",
            [](HandBlob& b) {
                b.userdataTypes = bytes({1, 2, 0});
            },
            "string id"},
        {"code count past the end", [](HandBlob& b) { b.records[0].code = varint(0xffffff) + u32(kReturnWord); }, "count"},
        {"string constant 0",
            [](HandBlob& b) {
                b.records[0].constants = varint(1) + bytes({VCONST_STRING, 0});
            },
            "string id"},
        {"string constant past the table",
            [](HandBlob& b) {
                b.records[0].constants = varint(1) + bytes({VCONST_STRING, 2});
            },
            "string id"},
        {"closure of itself",
            [](HandBlob& b) {
                b.records[0].constants = varint(1) + bytes({VCONST_CLOSURE, 0});
            },
            "function id"},
        {"child that is itself", [](HandBlob& b) { b.records[0].children = varint(1) + varint(0); }, "function id"},
        {"table key past the constants",
            [](HandBlob& b) {
                b.records[0].constants = varint(1) + bytes({VCONST_TABLE, 1, 1});
            },
            "constant index"},
        {"table value past the constants",
            [](HandBlob& b) {
                // The key 0 is in range, so it is the value index 1 that is refused.
                b.records[0].constants = varint(1) + bytes({VCONST_TABLE_WITH_CONSTANTS, 1, 0}) + u32(1);
            },
            "constant index"},
        {"import without a path", [](HandBlob& b) { b.records[0].constants = varint(1) + bytes({VCONST_IMPORT}) + u32(0); }, "no path"},
        {"import name past the constants",
            [](HandBlob& b) { b.records[0].constants = varint(1) + bytes({VCONST_IMPORT}) + u32(1u << 30 | 1u << 20); }, "constant index"},
        {"class name past the constants",
            [](HandBlob& b) {
                b.records[0].constants = varint(1) + bytes({VCONST_CLASS_SHAPE, 1, 0, 0});
            },
            "constant index"},
        {"unknown constant tag", [](HandBlob& b) { b.records[0].constants = varint(1) + bytes({11}); }, "unknown constant tag"},
        {"debug name past the strings", [](HandBlob& b) { b.records[0].names = varint(1) + varint(2); }, "string id"},
        {"line span too large",
            [](HandBlob& b) {
                // The second byte gives the span as a power of two, and 25 is refused although the
                // offset and the baseline are both there.
                b.records[0].lines = bytes({1, 25, 0}) + u32(1);
            },
            "line span"},
        {"line info past the end",
            [](HandBlob& b) {
                // One line offset, but no baseline after it: the bytes left in the record, one for
                // debug info and one for call sites, are fewer than the four it needs.
                b.records[0].lines = bytes({1, 0, 0});
            },
            "ends"},
        {"local count past the end", [](HandBlob& b) { b.records[0].debug = bytes({1}) + varint(500); }, "count"},
        {"local name past the strings",
            [](HandBlob& b) { b.records[0].debug = bytes({1}) + varint(1) + varint(5) + varint(0) + varint(1) + bytes({0}) + varint(0); },
            "string id"},
        {"call site past the code", [](HandBlob& b) { b.records[0].callSites = varint(1) + bytes({0}) + varint(1); }, "call site"},
        {"type info with bytes past its fields",
            [](HandBlob& b) {
                // The three counts are 0, so the block has to end after them; the 9 is left over.
                b.records[0].typeInfo = varint(4) + bytes({0, 0, 0, 9});
            },
            "type info"},
        {"type info shorter than its counts",
            [](HandBlob& b) {
                // Promises a signature of two bytes and ends right after the counts.
                b.records[0].typeInfo = varint(3) + bytes({2, 0, 0});
            },
            "type info"},
        {"record size past the end", [](HandBlob& b) { b.recordSize = varint(1000); }, "ends"},
        {"record size short of its fields", [](HandBlob& b) { b.recordSize = varint(b.records[0].fields(12).size() - 1); }, "ends"},
        {"main function past the functions", [](HandBlob& b) { b.mainFunction = varint(1); }, "main function"},
        {"main function id beyond 32 bits", [](HandBlob& b) { b.mainFunction = varint(1ull << 32); }, "32 bits"},
        {"varint beyond 64 bits", [](HandBlob& b) { b.mainFunction = std::string(9, char(0xff)) + bytes({0x02}); }, "64 bits"},
        {"varint without an end", [](HandBlob& b) { b.mainFunction = std::string(3, char(0x80)); }, "ends"},
    };

    {
        BytecodeBlob blob;
        ASSERT_FALSE(decode(HandBlob().write(), blob)) << "the unspoiled blob is accepted";
    }

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HandBlob hand;
        c.spoil(hand);
        std::string data = hand.write();

        BytecodeBlob blob;
        std::optional<BlobError> error = decode(data, blob);
        ASSERT_TRUE(error);
        EXPECT_NE(std::string(error->message).find(c.message), std::string::npos) << error->message;
        EXPECT_LE(error->offset, data.size());
    }
}

TEST(BytecodeReader, EmptyAndErrorBlobs)
{
    BytecodeBlob blob;
    std::optional<BlobError> error = decode("", blob);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->offset, 0u);

    // the text of an error blob starts after its version byte
    error = decode(bytes({0}) + ":1: oops", blob);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->offset, 1u);
}

TEST(BytecodeReader, FieldsOfAHandWrittenBlob)
{
    HandBlob hand;
    // The ids used below are 1 for main, 2 for a and 3 for Part.
    hand.strings = varint(3) + varint(4) + "main" + varint(1) + "a" + varint(4) + "Part";
    hand.userdataTypes = bytes({1}) + varint(3) + bytes({0});

    HandRecord child;
    child.header = bytes({1, 0, 0, 1});

    HandRecord& main = hand.records[0];
    // This bit tells the reader that a cost follows, so it goes with main.cost below.
    main.flags = bytes({VPF_HAS_COST});
    // signature of two bytes, one typed upvalue, one typed local
    std::string typeInfo = bytes({2, 1, 1, VBT_FUNCTION, 0, VBT_NUMBER, VBT_STRING, 0}) + varint(0) + varint(1);
    main.typeInfo = varint(typeInfo.size()) + typeInfo;
    main.code = varint(3) + u32(BlobReader::wordAD(VOP_NEWCLOSURE, 0, 0)) + u32(BlobReader::wordABC(VOP_CALL, 0, 1, 1)) + u32(kReturnWord);
    // The number is 1.5, or 0x3ff8000000000000, low byte first. The integer is a sign byte and a
    // magnitude, so 2^63 with the sign set is the smallest int64. The table has the key K2, the
    // string "a", and its value 0xffffffff reads back as -1.
    main.constants = varint(4) + bytes({VCONST_NUMBER, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}) + bytes({VCONST_INTEGER, 1}) + varint(1ull << 63) +
        bytes({VCONST_STRING, 2}) + bytes({VCONST_TABLE_WITH_CONSTANTS, 1, 2}) + u32(0xffffffff);
    main.children = varint(1) + varint(0);
    // A linedefined of -1 is written as a 64-bit varint of ten bytes and has to come back as -1.
    main.names = varint(uint64_t(-1)) + varint(1);
    // The span is 1 << 1 = 2 words, and baselines are stored as differences: 10, then 10 - 5 = 5.
    // The offsets add up modulo 256 to 0, 1 and 1 + 255 = 0, which gives 10 + 0, 10 + 1 and 5 + 0.
    main.lines = bytes({1, 1, 0, 1, 255}) + u32(10) + u32(uint32_t(-5)); // lines 10, 11, 5
    main.debug = bytes({1}) + varint(1) + varint(2) + varint(0) + varint(3) + bytes({1}) + varint(1) + varint(2);
    main.callSites = varint(1) + bytes({VFT_CALL}) + varint(1);
    main.cost = varint(300);
    main.extra = "later fields";

    // main is a reference into this vector. The braced list copies both records before the
    // assignment replaces the old elements, and main is not used after it. The child goes first to
    // get id 0, the one named in main.children.
    hand.records = {child, main};
    hand.mainFunction = varint(1);

    BytecodeBlob blob;
    std::optional<BlobError> error = decode(hand.write(), blob);
    ASSERT_FALSE(error) << error->message;

    EXPECT_EQ(blob.version, 12);
    EXPECT_EQ(blob.typesVersion, 3);
    EXPECT_EQ(blob.strings, (std::vector<std::string_view>{"main", "a", "Part"}));
    ASSERT_EQ(blob.userdataTypes.size(), 1u);
    EXPECT_EQ(blob.userdataTypes[0].index, 1);
    EXPECT_EQ(blob.userdataTypes[0].name, 3u);
    ASSERT_EQ(blob.functions.size(), 2u);
    EXPECT_EQ(blob.mainFunction, 1u);
    EXPECT_TRUE(blob.trailing.empty());

    EXPECT_EQ(blob.functions[0].isvararg, 1);
    EXPECT_TRUE(blob.functions[0].trailing.empty());

    const BlobFunction& f = blob.functions[1];
    EXPECT_EQ(f.maxstacksize, 2);
    EXPECT_EQ(f.numparams, 1);
    EXPECT_EQ(f.flags, VPF_HAS_COST);
    EXPECT_EQ(f.signature, bytes({VBT_FUNCTION, 0}));
    EXPECT_EQ(f.upvalueTypes, bytes({VBT_NUMBER}));
    ASSERT_EQ(f.typedLocals.size(), 1u);
    EXPECT_EQ(f.typedLocals[0].type, VBT_STRING);
    EXPECT_EQ(f.typedLocals[0].reg, 0);
    EXPECT_EQ(f.typedLocals[0].startpc, 0u);
    EXPECT_EQ(f.typedLocals[0].length, 1u);

    EXPECT_EQ(
        f.code.toVector(), (std::vector<uint32_t>{BlobReader::wordAD(VOP_NEWCLOSURE, 0, 0), BlobReader::wordABC(VOP_CALL, 0, 1, 1), kReturnWord}));

    ASSERT_EQ(f.constants.size(), 4u);
    EXPECT_EQ(f.constants[0].number, 1.5);
    EXPECT_TRUE(f.constants[1].negative);
    EXPECT_EQ(f.constants[1].magnitude, 1ull << 63);
    EXPECT_EQ(f.constants[2].id, 2u);
    EXPECT_EQ(f.constants[3].keys, std::vector<uint32_t>{2});
    EXPECT_EQ(f.constants[3].values, std::vector<int32_t>{-1});

    EXPECT_EQ(f.children, std::vector<uint32_t>{0});
    EXPECT_EQ(f.linedefined, -1);
    EXPECT_EQ(f.debugname, 1u);
    EXPECT_EQ(decodeLines(f), (std::vector<int>{10, 11, 5}));

    ASSERT_EQ(f.locals.size(), 1u);
    EXPECT_EQ(f.locals[0].name, 2u);
    EXPECT_EQ(f.locals[0].endpc, 3u);
    EXPECT_EQ(f.locals[0].reg, 1);
    EXPECT_EQ(f.upvalueNames, std::vector<uint32_t>{2});

    ASSERT_EQ(f.callSites.size(), 1u);
    EXPECT_EQ(f.callSites[0].pc, 1u);
    EXPECT_TRUE(f.hasCost);
    EXPECT_EQ(f.cost, 300u);
    // Bytes after the cost are kept, not refused; the record size shows where they end.
    EXPECT_EQ(f.trailing, "later fields");
}

TEST(BytecodeReader, OlderVersionsHaveFewerFields)
{
    struct Case
    {
        uint8_t version, typesVersion;
    };

    // version 3 has no type version, flags or type info; below 11 no call sites; below 12 no record sizes
    const Case cases[] = {{3, 0}, {4, 1}, {9, 2}, {10, 3}, {11, 3}};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.version));
        HandBlob hand;
        hand.version = c.version;
        hand.typesVersion = c.typesVersion;
        // Set for each version, so that version 3 shows the flags are neither written nor read
        // there.
        hand.records[0].flags = bytes({VPF_NATIVE_COLD});
        // type version 1 holds the signature alone, later ones a block of counts and parts
        std::string signature = bytes({VBT_FUNCTION, 0});
        // The counts are 2 signature bytes, no upvalues and no locals.
        std::string block = c.typesVersion == 1 ? signature : bytes({2, 0, 0}) + signature;
        hand.records[0].typeInfo = varint(block.size()) + block;
        std::string data = hand.write();

        BytecodeBlob blob;
        std::optional<BlobError> error = decode(data, blob);
        ASSERT_FALSE(error) << error->message;

        const BlobFunction& f = blob.functions[0];
        EXPECT_EQ(blob.typesVersion, c.typesVersion);
        EXPECT_EQ(f.flags, c.version >= 4 ? VPF_NATIVE_COLD : 0);
        EXPECT_EQ(f.signature, c.version >= 4 ? signature : "");
        EXPECT_EQ(f.code.toVector(), std::vector<uint32_t>{kReturnWord});
        // raw must cover exactly the record's own bytes. These versions store no record size, so
        // its end is known only once the last field has been read.
        EXPECT_EQ(f.raw, hand.records[0].fields(c.version));
    }
}
