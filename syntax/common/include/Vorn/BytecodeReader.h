#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The decoder of bytecode blobs. Every read is checked against the end of the blob: a short or
// corrupt blob gives an error, never a read outside it. Decoded records point into the blob,
// which has to outlive them.

namespace Vorn
{

// Reads the primitive encodings of the blob. The first read that would pass the end, or a
// check that fails, stops the cursor: later reads give 0 and `failed` tells what went wrong.
class BlobCursor
{
public:
    explicit BlobCursor(std::string_view data);

    uint8_t byte();
    uint32_t u32();
    uint64_t u64();
    uint64_t varint();
    uint32_t varint32();
    std::string_view bytes(size_t count);

    // A count of items of at least `minimumSize` bytes each: refused when they cannot fit.
    uint32_t count(size_t minimumSize = 1);

    // Stops the cursor with `message`, at the current position or at `offset`, unless it has
    // stopped already.
    void fail(const char* message);
    void failAt(const char* message, size_t offset);

    bool failed() const
    {
        return errorMessage != nullptr;
    }

    const char* error() const
    {
        return errorMessage;
    }

    size_t errorOffset() const
    {
        return errorAt;
    }

    size_t position() const
    {
        return pos;
    }

    size_t remaining() const
    {
        return data.size() - pos;
    }

    std::string_view since(size_t start) const
    {
        return data.substr(start, pos - start);
    }

    std::string_view rest() const
    {
        return data.substr(pos);
    }

private:
    std::string_view data;
    size_t pos = 0;
    const char* errorMessage = nullptr;
    size_t errorAt = 0;

    bool has(size_t size);
};

// Little-endian 32-bit words read in place.
class BlobWords
{
public:
    class Iterator
    {
    public:
        Iterator(const BlobWords& owner, size_t position)
            : words(&owner)
            , index(position)
        {
        }

        uint32_t operator*() const
        {
            return (*words)[index];
        }

        Iterator& operator++()
        {
            index++;
            return *this;
        }

        bool operator!=(const Iterator& other) const
        {
            return index != other.index;
        }

    private:
        const BlobWords* words;
        size_t index;
    };

    BlobWords() = default;

    explicit BlobWords(std::string_view blob)
        : bytes(blob)
    {
    }

    size_t size() const
    {
        return bytes.size() / 4;
    }

    bool empty() const
    {
        return bytes.empty();
    }

    uint32_t operator[](size_t index) const;

    uint32_t back() const
    {
        return (*this)[size() - 1];
    }

    Iterator begin() const
    {
        return Iterator(*this, 0);
    }

    Iterator end() const
    {
        return Iterator(*this, size());
    }

    std::vector<uint32_t> toVector() const;

    std::string_view raw() const
    {
        return bytes;
    }

private:
    std::string_view bytes;
};

struct BlobConstant
{
    uint8_t tag = 0; // a VornConstantTag
    std::string_view raw; // the tag byte and the payload

    bool boolean = false;
    double number = 0;
    uint32_t import = 0; // import id
    bool negative = false; // integer: sign and magnitude
    uint64_t magnitude = 0;
    uint32_t id = 0; // string id, function id, or the class name's constant index
    float vector[4] = {};
    std::vector<uint32_t> keys; // table keys; class property names (constant indices)
    std::vector<int32_t> values; // table values (-1 for none); class method names
};

struct BlobLocal
{
    uint32_t name = 0, startpc = 0, endpc = 0;
    uint8_t reg = 0;
};

struct BlobTypedLocal
{
    std::string_view raw; // the record, inside the function's type info block
    uint8_t type = 0, reg = 0;
    uint32_t startpc = 0, length = 0;
};

struct BlobCallSite
{
    uint8_t kind = 0; // a VornFeedbackType
    uint32_t pc = 0;
};

struct BlobUserdataType
{
    uint8_t index = 0; // userdata type index + 1
    uint32_t name = 0; // string id
};

struct BlobFunction
{
    std::string_view raw; // the record: by its size from version 12, else the fields read
    std::string_view trailing; // record bytes past the last field (version 12 only)

    uint8_t maxstacksize = 0, numparams = 0, numupvalues = 0, isvararg = 0, flags = 0;

    // Type info: the whole block, and its parts from type version 2 on (version 1 has the
    // signature only).
    std::string_view typeInfo;
    std::string_view signature;
    std::string_view upvalueTypes;
    std::vector<BlobTypedLocal> typedLocals;

    BlobWords code;
    std::vector<BlobConstant> constants;
    std::vector<uint32_t> children; // function ids
    int64_t linedefined = 0;
    uint32_t debugname = 0; // string id, 0 for none

    bool hasLines = false;
    uint8_t lineGapLog2 = 0;
    std::string_view lineOffsets; // one byte per word, deltas modulo 256
    BlobWords baselineDeltas; // int32 each

    bool hasDebugInfo = false;
    std::vector<BlobLocal> locals;
    std::vector<uint32_t> upvalueNames; // string ids

    std::vector<BlobCallSite> callSites;

    bool hasCost = false;
    uint64_t cost = 0;
};

struct BytecodeBlob
{
    uint8_t version = 0;
    uint8_t typesVersion = 0; // 0 for version 3, which has none
    std::vector<std::string_view> strings; // string id i + 1 at index i
    std::vector<BlobUserdataType> userdataTypes;
    std::vector<BlobFunction> functions;
    uint32_t mainFunction = 0;
    std::string_view trailing; // bytes after the main function id
};

struct BlobError
{
    const char* message;
    size_t offset;
};

// What to do with a constant tag the reader does not know. The compiler writes none, so its
// tests refuse them; the loader takes one as a nil without payload, as older loaders did.
enum class UnknownConstants
{
    Refuse,
    AsNil,
};

// Decodes `data` into `blob`. Besides the bounds, it refuses versions outside the accepted
// range, string, function and constant references that name nothing, and counts that cannot
// fit the bytes left. An error blob (version 0) is refused too, at offset 1 where its text begins.
std::optional<BlobError> readBlob(std::string_view data, BytecodeBlob& blob, UnknownConstants unknown = UnknownConstants::Refuse);

// The line of every word of a function with line info.
std::vector<int> decodeLines(const BlobFunction& function);

} // namespace Vorn
