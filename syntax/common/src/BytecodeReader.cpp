/*
 * Decodes a serialized bytecode blob into a BytecodeBlob and expands a function's packed line
 * table. A cursor reads the primitive fields and remembers its first error; from then on its reads
 * yield zero or empty results, so the decoder can run its stages without testing every field. The
 * stages must run in blob order, since the header's versions decide which fields exist and later
 * ids are checked against the strings and functions already read. Views handed out by the cursor
 * point into the input buffer rather than owning bytes.
 */
#include "Vorn/BytecodeReader.h"

#include "Vorn/Bytecode.h"

#include <string.h>

namespace Vorn
{

BlobCursor::BlobCursor(std::string_view data)
    : data(data)
{
}

// Every primitive read passes through here before touching the data. It refuses once an earlier
// read has failed, which is what makes an error stick.
bool BlobCursor::has(size_t size)
{
    if (failed())
        return false;

    // Comparing with what remains, instead of adding size to the position, cannot overflow for a
    // huge size.
    if (remaining() < size)
    {
        fail("the blob ends inside a field");
        return false;
    }

    return true;
}

void BlobCursor::fail(const char* message)
{
    failAt(message, pos);
}

void BlobCursor::failAt(const char* message, size_t offset)
{
    // The first error wins, because later ones are usually consequences of it.
    if (failed())
        return;

    errorMessage = message;
    errorAt = offset;
}

uint8_t BlobCursor::byte()
{
    return has(1) ? uint8_t(data[pos++]) : 0;
}

// Assembles the value from its lowest byte up, so bytes 1, 2, 0, 0 give 513 on any host.
uint32_t BlobCursor::u32()
{
    if (!has(4))
        return 0;

    uint32_t result = 0;
    for (int i = 0; i < 4; ++i)
        result |= uint32_t(uint8_t(data[pos++])) << (8 * i);
    return result;
}

uint64_t BlobCursor::u64()
{
    // The low half is read in its own statement, because the order of two reads inside one
    // expression would not be fixed.
    uint64_t low = u32();
    return low | (uint64_t(u32()) << 32);
}

// Each byte carries seven bits, lowest group first, and its high bit says that another byte
// follows: 0xAC 0x02 gives 44 + (2 << 7) = 300. After a failed read byte() returns 0, whose high
// bit is clear, so the loop ends there.
uint64_t BlobCursor::varint()
{
    uint64_t result = 0;

    for (int shift = 0; shift < 64; shift += 7)
    {
        uint8_t b = byte();

        // the tenth byte holds bit 63 alone
        if (shift == 63 && b > 1)
        {
            fail("a varint overflows 64 bits");
            return 0;
        }

        result |= uint64_t(b & 127) << shift;
        if (!(b & 128))
            return result;
    }

    return result;
}

uint32_t BlobCursor::varint32()
{
    uint64_t value = varint();
    if (value > 0xffffffffu)
    {
        fail("a varint does not fit 32 bits");
        return 0;
    }
    return uint32_t(value);
}

// Returns a view into the blob, not a copy, so the input must outlive it. A failed read gives an
// empty view and does not move the position.
std::string_view BlobCursor::bytes(size_t count)
{
    if (!has(count))
        return {};

    std::string_view result = data.substr(pos, count);
    pos += count;
    return result;
}

// Reads an element count and refuses one that the remaining bytes could not hold at minimumSize
// bytes each, which must not be zero. With 19 bytes left and a minimum of 4, at most 4 elements
// pass. Callers can therefore size containers by the result without a short blob forcing a huge
// allocation.
uint32_t BlobCursor::count(size_t minimumSize)
{
    uint32_t n = varint32();
    if (n > remaining() / minimumSize)
    {
        fail("a count needs more bytes than the blob has left");
        return 0;
    }
    return n;
}

// Reads byte by byte, so the words need no alignment inside the blob. The index is not checked.
uint32_t BlobWords::operator[](size_t index) const
{
    // the blob is little-endian whatever the host is
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data() + index * 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::vector<uint32_t> BlobWords::toVector() const
{
    std::vector<uint32_t> result;
    result.reserve(size());
    for (uint32_t word : *this)
        result.push_back(word);
    return result;
}

namespace
{

// The longest line span the writer uses is 2^24 words.
const uint8_t kMaxLineGapLog2 = 24;

// Fills one BytecodeBlob from one cursor. Helpers that take a cursor named from may be working on
// a single function's record instead of the whole blob, so errors must go to that cursor and not
// to in.
class BlobDecoder
{
public:
    BlobDecoder(BlobCursor& in, BytecodeBlob& blob, UnknownConstants unknown)
        : in(in)
        , blob(blob)
        , unknown(unknown)
    {
    }

    void readHeader()
    {
        blob.version = in.byte();
        if (in.failed())
            return;

        // Version 0 marks a blob that carries an error message in place of code.
        if (blob.version == 0)
            return in.fail("the blob holds a compile error");

        if (blob.version < VBC_VERSION_MIN || blob.version > VBC_VERSION_MAX)
            return in.fail("unsupported bytecode version");

        // Blobs before version 4 have no type version byte.
        if (blob.version >= 4)
        {
            blob.typesVersion = in.byte();
            if (!in.failed() && (blob.typesVersion < VBC_TYPE_VERSION_MIN || blob.typesVersion > VBC_TYPE_VERSION_MAX))
                return in.fail("unsupported type version");
        }
    }

    void readStrings()
    {
        uint32_t count = in.count();
        blob.strings.reserve(count);

        for (uint32_t i = 0; i < count && !in.failed(); ++i)
            blob.strings.push_back(in.bytes(in.varint32()));
    }

    void readUserdataTypes()
    {
        if (blob.typesVersion < 3)
            return;

        // The list ends at a zero index. A failed read also returns zero, so a truncated list ends
        // the loop too.
        while (uint8_t index = in.byte())
        {
            uint32_t name = stringRef(in, false);
            blob.userdataTypes.push_back({index, name});
        }
    }

    void readFunctions()
    {
        uint32_t count = in.count();
        blob.functions.reserve(count);

        for (uint32_t id = 0; id < count && !in.failed(); ++id)
        {
            BlobFunction f;

            // From version 12 each function is preceded by its byte length. It gets a cursor of
            // its own, which keeps it from reading into the next function, and bytes left after
            // the known fields are kept in trailing.
            if (blob.version >= 12)
            {
                uint32_t size = in.varint32();
                size_t start = in.position();

                f.raw = in.bytes(size);
                BlobCursor record(f.raw);
                readFunction(record, f, id);
                f.trailing = record.rest();

                // an error inside the record is reported where it happened in the blob
                if (record.failed())
                    in.failAt(record.error(), start + record.errorOffset());
            }
            else
            {
                size_t start = in.position();
                readFunction(in, f, id);
                f.raw = in.since(start);
            }

            blob.functions.push_back(std::move(f));
        }
    }

    void readMainFunction()
    {
        blob.mainFunction = in.varint32();
        // Function ids count from zero, so a blob without functions has no valid main id.
        if (!in.failed() && blob.mainFunction >= blob.functions.size())
            return in.fail("the main function id names no function");

        blob.trailing = in.rest();
    }

private:
    BlobCursor& in;
    BytecodeBlob& blob;
    UnknownConstants unknown;

    // A string id; 0 means none where `optional`.
    uint32_t stringRef(BlobCursor& from, bool optional)
    {
        uint32_t id = from.varint32();
        // Ids count from one: with three strings, 1 to 3 are valid. The id is returned even when
        // refused, and the cursor's error tells the caller not to use it.
        if ((id == 0 && !optional) || id > blob.strings.size())
            from.fail("a string id names no string");
        return id;
    }

    // Functions refer only to those before them: children are written first.
    uint32_t earlierFunction(BlobCursor& from, uint32_t self)
    {
        uint32_t id = from.varint32();
        // Requiring a smaller id rules out self-reference and cycles, so function 0 can have no
        // children.
        if (id >= self)
            from.fail("a function id names no function written before");
        return id;
    }

    static uint32_t constantIndex(BlobCursor& from, uint32_t index, size_t constantCount)
    {
        if (index >= constantCount)
            from.fail("a constant index lies outside the constant table");
        return index;
    }

    // Reads the fields strictly in the order they are stored. The code comes before the line info
    // and call sites, whose sizes and positions are checked against it.
    void readFunction(BlobCursor& from, BlobFunction& f, uint32_t id)
    {
        f.maxstacksize = from.byte();
        f.numparams = from.byte();
        f.numupvalues = from.byte();
        f.isvararg = from.byte();

        if (blob.version >= 4)
        {
            f.flags = from.byte();
            f.typeInfo = from.bytes(from.varint32());
            readTypeInfo(from, f);
        }

        // The count is in words of four bytes. Widening to size_t comes before the multiplication
        // so that the byte size is not computed in 32 bits.
        f.code = BlobWords(from.bytes(size_t(from.count(4)) * 4));

        uint32_t constantCount = from.count();
        // The table gets its full size first and is filled in place. Constants are checked against
        // the total count, so one may refer to another that comes later.
        f.constants.resize(constantCount);
        for (BlobConstant& k : f.constants)
            readConstant(from, k, constantCount, id);

        uint32_t childCount = from.count();
        for (uint32_t i = 0; i < childCount && !from.failed(); ++i)
            f.children.push_back(earlierFunction(from, id));

        f.linedefined = int64_t(from.varint());
        f.debugname = stringRef(from, true);

        f.hasLines = from.byte() != 0;
        if (f.hasLines)
            readLineInfo(from, f);

        f.hasDebugInfo = from.byte() != 0;
        if (f.hasDebugInfo)
            readDebugInfo(from, f);

        if (blob.version >= 11)
            readCallSites(from, f);

        // The cost is present only if both the version and the function's flag say so.
        f.hasCost = blob.version >= 12 && (f.flags & VPF_HAS_COST);
        if (f.hasCost)
            f.cost = from.varint();
    }

    void readTypeInfo(BlobCursor& from, BlobFunction& f)
    {
        if (f.typeInfo.empty() || from.failed())
            return;

        // Before type version 2 the whole block is the signature, with no inner header.
        if (blob.typesVersion < 2)
        {
            f.signature = f.typeInfo;
            return;
        }

        // The block is parsed with a separate cursor so that its inner lengths cannot reach past
        // it. Three lengths come first, then the signature, one byte per upvalue and the typed
        // locals. The fields must use up the block exactly.
        BlobCursor block(f.typeInfo);
        uint32_t signatureLength = block.varint32();
        uint32_t upvalueCount = block.varint32();
        uint32_t localCount = block.varint32();
        f.signature = block.bytes(signatureLength);
        f.upvalueTypes = block.bytes(upvalueCount);

        // The local count is not checked up front, but each entry consumes at least four bytes, so
        // a false count stops at the end of the block.
        for (uint32_t i = 0; i < localCount && !block.failed(); ++i)
        {
            BlobTypedLocal l;
            size_t start = block.position();
            l.type = block.byte();
            l.reg = block.byte();
            l.startpc = block.varint32();
            l.length = block.varint32();
            l.raw = block.since(start);
            f.typedLocals.push_back(l);
        }

        if (block.failed())
            from.fail("the type info block is malformed");
        else if (block.remaining() != 0)
            from.fail("the type info block has bytes past its fields");
    }

    void readConstant(BlobCursor& from, BlobConstant& k, uint32_t constantCount, uint32_t self)
    {
        size_t start = from.position();
        k.tag = from.byte();

        switch (k.tag)
        {
        case VCONST_NIL:
            break;
        case VCONST_BOOLEAN:
            k.boolean = from.byte() != 0;
            break;
        case VCONST_NUMBER:
        {
            uint64_t bits = from.u64();
            // Copying the bits keeps the stored floating-point pattern exactly, where a conversion
            // would change the value.
            memcpy(&k.number, &bits, sizeof(bits));
            break;
        }
        case VCONST_STRING:
            k.id = stringRef(from, false);
            break;
        case VCONST_IMPORT:
            k.import = from.u32();
            checkImport(from, k.import, constantCount);
            break;
        case VCONST_TABLE:
        case VCONST_TABLE_WITH_CONSTANTS:
            readTableShape(from, k, constantCount);
            break;
        case VCONST_CLOSURE:
            k.id = earlierFunction(from, self);
            break;
        case VCONST_VECTOR:
            for (float& component : k.vector)
            {
                uint32_t bits = from.u32();
                memcpy(&component, &bits, sizeof(bits));
            }
            break;
        case VCONST_INTEGER:
            k.negative = from.byte() != 0;
            k.magnitude = from.varint();
            break;
        case VCONST_CLASS_SHAPE:
            readClassShape(from, k, constantCount);
            break;
        default:
            if (unknown == UnknownConstants::Refuse)
                from.fail("unknown constant tag");
            break;
        }

        // The raw view spans the tag and everything read for this constant.
        k.raw = from.since(start);
    }

    // The top two bits hold the path length, 1 to 3, and each part is a 10-bit constant index,
    // starting at bit 20 and going down. For (2 << 30) | (5 << 20) | (7 << 10) the indices 5 and 7
    // are checked. Three parts end at shift 0, so the shift cannot go negative.
    static void checkImport(BlobCursor& from, uint32_t import, uint32_t constantCount)
    {
        uint32_t count = import >> 30;
        if (count == 0)
            from.fail("an import id has no path");

        for (uint32_t part = 0; part < count; ++part)
            constantIndex(from, (import >> (20 - 10 * part)) & 1023, constantCount);
    }

    static void readTableShape(BlobCursor& from, BlobConstant& k, uint32_t constantCount)
    {
        bool withValues = k.tag == VCONST_TABLE_WITH_CONSTANTS;
        // An entry takes at least one byte for its key, plus four for the value when values are
        // present.
        uint32_t count = from.count(withValues ? 5 : 1);

        for (uint32_t i = 0; i < count && !from.failed(); ++i)
        {
            k.keys.push_back(constantIndex(from, from.varint32(), constantCount));

            if (withValues)
            {
                int32_t value = int32_t(from.u32());
                // a negative index is a key without a constant value
                if (value >= 0)
                    constantIndex(from, uint32_t(value), constantCount);
                k.values.push_back(value);
            }
        }
    }

    static void readClassShape(BlobCursor& from, BlobConstant& k, uint32_t constantCount)
    {
        k.id = constantIndex(from, from.varint32(), constantCount);
        // Both counts are stored ahead of both lists, so they must be read before any entry.
        uint32_t properties = from.count();
        uint32_t methods = from.count();

        for (uint32_t i = 0; i < properties && !from.failed(); ++i)
            k.keys.push_back(constantIndex(from, from.varint32(), constantCount));
        for (uint32_t i = 0; i < methods && !from.failed(); ++i)
            k.values.push_back(int32_t(constantIndex(from, from.varint32(), constantCount)));
    }

    static void readLineInfo(BlobCursor& from, BlobFunction& f)
    {
        f.lineGapLog2 = from.byte();
        // The limit also keeps the shift below and the one in decodeLines within the width of
        // their operands.
        if (f.lineGapLog2 > kMaxLineGapLog2)
            return from.fail("the line span is too large");

        size_t words = f.code.size();
        // Rounds up to whole blocks: 10 words with a span of 4 give (9 >> 2) + 1 = 3. Zero words
        // are handled apart, because words - 1 would wrap around.
        size_t blocks = words == 0 ? 0 : ((words - 1) >> f.lineGapLog2) + 1;

        f.lineOffsets = from.bytes(words);
        f.baselineDeltas = BlobWords(from.bytes(blocks * 4));
    }

    void readDebugInfo(BlobCursor& from, BlobFunction& f)
    {
        // A local is three varints and a register byte, so at least four bytes.
        uint32_t localCount = from.count(4);
        for (uint32_t i = 0; i < localCount && !from.failed(); ++i)
        {
            BlobLocal l;
            l.name = stringRef(from, true);
            l.startpc = from.varint32();
            l.endpc = from.varint32();
            l.reg = from.byte();
            f.locals.push_back(l);
        }

        uint32_t upvalueCount = from.count();
        for (uint32_t i = 0; i < upvalueCount && !from.failed(); ++i)
            f.upvalueNames.push_back(stringRef(from, true));
    }

    static void readCallSites(BlobCursor& from, BlobFunction& f)
    {
        // A kind byte and a varint of at least one byte make the minimum of two.
        uint32_t count = from.count(2);
        for (uint32_t i = 0; i < count && !from.failed(); ++i)
        {
            BlobCallSite site;
            site.kind = from.byte();
            site.pc = from.varint32();
            if (site.pc >= f.code.size())
                from.fail("a call site lies outside the code");
            f.callSites.push_back(site);
        }
    }
};

} // namespace

// Returns nothing on success, or the first error with its offset in the data. The output is reset
// at the start, and after an error it may hold whatever was decoded up to then.
std::optional<BlobError> readBlob(std::string_view data, BytecodeBlob& blob, UnknownConstants unknown)
{
    blob = BytecodeBlob();

    BlobCursor in(data);
    BlobDecoder decoder(in, blob, unknown);

    decoder.readHeader();
    decoder.readStrings();
    decoder.readUserdataTypes();
    decoder.readFunctions();
    decoder.readMainFunction();

    if (in.failed())
        return BlobError{in.error(), in.errorOffset()};

    return std::nullopt;
}

std::vector<int> decodeLines(const BlobFunction& function)
{
    std::vector<int> baselines;
    uint32_t line = 0;
    for (uint32_t delta : function.baselineDeltas)
    {
        // Unsigned addition wraps, so a delta stored in two's complement can also move the line
        // backwards.
        line += delta;
        baselines.push_back(int(line));
    }

    std::vector<int> lines;
    uint8_t offset = 0;
    for (size_t pc = 0; pc < function.lineOffsets.size(); ++pc)
    {
        // The offset wraps at 256 and carries over from one block to the next, so it must not be
        // reset at a block boundary.
        offset = uint8_t(offset + uint8_t(function.lineOffsets[pc]));
        lines.push_back(baselines[pc >> function.lineGapLog2] + offset);
    }

    return lines;
}

} // namespace Vorn
