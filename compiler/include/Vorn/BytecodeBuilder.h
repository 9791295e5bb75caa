#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/DenseHash.h"
#include "Vorn/StringUtils.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vorn
{

// Receives the words of every finished function and may rewrite them before they are written.
class BytecodeEncoder
{
public:
    virtual ~BytecodeEncoder()
    {
    }

    virtual void encode(uint32_t* data, size_t count) = 0;
};

// Collects the bytecode of one compilation, one function at a time, and writes the blob.
class BytecodeBuilder
{
public:
    // A string the builder does not own: the bytes must stay valid until finalize and the last listing.
    struct StringRef
    {
        const char* data = nullptr;
        size_t length = 0;

        bool operator==(const StringRef& other) const;
    };

    struct TableShape
    {
        static const unsigned int kMaxLength = 32;

        int32_t keys[kMaxLength] = {}; // string constant indices
        int32_t constants[kMaxLength] = {}; // value constant per key, -1 when not a constant
        unsigned int length = 0;
        bool hasConstants = false;

        bool operator==(const TableShape& other) const;
    };

    struct Constant
    {
        enum Type
        {
            Type_Nil,
            Type_Boolean,
            Type_Number,
            Type_Integer,
            Type_Vector,
            Type_String,
            Type_Import,
            Type_Table,
            Type_Closure,
            Type_ClassShape,
        };

        Type type;
        union
        {
            bool valueBoolean;
            double valueNumber;
            int64_t valueInteger;
            float valueVector[4];
            uint32_t valueString; // string id
            uint32_t valueImport; // import id
            uint32_t valueTable; // index into tableShapes
            uint32_t valueClosure; // function id
            uint32_t valueClassShape; // index into classShapes
        };
    };

    struct ConstantKey
    {
        Constant::Type type;
        uint64_t value;
        uint64_t extra;

        bool operator==(const ConstantKey& other) const;
    };

    struct ClassShape
    {
        int32_t name = 0; // string constant indices throughout
        std::vector<int32_t> properties;
        std::vector<int32_t> methods;
    };

    enum DumpFlag
    {
        DumpCode = 1 << 0,
        DumpLines = 1 << 1,
        DumpSource = 1 << 2,
        DumpLocals = 1 << 3,
        DumpRemarks = 1 << 4,
        DumpTypes = 1 << 5,
        DumpConstants = 1 << 6,
    };

    explicit BytecodeBuilder(BytecodeEncoder* encoder = nullptr);
    virtual ~BytecodeBuilder() = default;

    // Checking hooks for builders that validate operands; this builder accepts every index.
    virtual void validateConst(int32_t)
    {
    }
    virtual void validateConst(int32_t, Constant::Type)
    {
    }
    virtual void validateProto(int32_t)
    {
    }
    virtual void validateClosure(int32_t)
    {
    }

    uint32_t beginFunction(uint8_t numparams, bool isvararg = false);
    void endFunction(uint8_t maxstacksize, uint8_t numupvalues, uint8_t flags = 0, uint64_t cost = 0);

    void setMainFunction(uint32_t fid);

    // Constant operations return the constant index, or -1 when the function's constant table is full.
    int32_t addConstantNil();
    int32_t addConstantBoolean(bool value);
    int32_t addConstantNumber(double value);
    int32_t addConstantInteger(int64_t value);
    int32_t addConstantVector(float x, float y, float z, float w);
    int32_t addConstantString(StringRef value);
    int32_t addImport(uint32_t iid);
    int32_t addConstantTable(const TableShape& shape);
    int32_t addConstantClosure(uint32_t fid);
    int32_t addClassShape(ClassShape shape);

    // The child index of fid in the open function, or -1 when the function has too many children.
    int32_t addChildFunction(uint32_t fid);

    uint32_t addFbSlot(VornFeedbackType type);

    void emitABC(VornOpcode op, uint8_t a, uint8_t b, uint8_t c);
    void emitAD(VornOpcode op, uint8_t a, int16_t d);
    void emitE(VornOpcode op, int32_t e);
    void emitAux(uint32_t aux);
    void undoEmit(VornOpcode op);

    size_t emitLabel();

    [[nodiscard]] bool patchJumpD(size_t jumpLabel, size_t targetLabel);
    [[nodiscard]] bool patchSkipC(size_t jumpLabel, size_t targetLabel);
    void patchAux(size_t index, uint32_t value);

    void foldJumps();
    // Returns false when a long jump does not fit even in JUMPX: the caller reports the jump limit.
    [[nodiscard]] bool expandJumps();

    void setFunctionTypeInfo(std::string value);

    void setDebugFunctionName(StringRef name);
    void setDebugFunctionLineDefined(int line);
    void setDebugLine(int line);
    void pushDebugLocal(StringRef name, uint8_t reg, uint32_t startpc, uint32_t endpc);
    void pushDebugUpval(StringRef name);

    void pushLocalTypeInfo(VornBytecodeType type, uint8_t reg, uint32_t startpc, uint32_t endpc);
    void pushUpvalTypeInfo(VornBytecodeType type);

    uint32_t addUserdataType(const char* name);
    void useUserdataType(uint32_t index);
    const char* tryGetUserdataTypeName(VornBytecodeType type) const;

    size_t getInstructionCount() const;
    size_t getTotalInstructionCount() const;
    uint32_t getDebugPC() const;

    // Kept only when the dump flags ask for remarks.
    void addDebugRemark(const char* format, ...) VORN_PRINTF_ATTR(2, 3);
    bool keepsRemarks() const;

    void finalize();

    void setDumpFlags(uint32_t flags);
    void setDumpSource(const std::string& source);

    const std::string& getBytecode() const;

    std::string dumpFunction(uint32_t id) const;
    std::string dumpEverything() const;
    std::string dumpSourceRemarks() const;
    std::string dumpTypeInfo() const;

    void annotateInstruction(std::string& result, uint32_t fid, uint32_t instpos) const;
    void dumpInstruction(const uint32_t* code, std::string& result, int targetLabel) const;
    // Prints constant k of the open function.
    virtual void dumpConstant(std::string& result, int k, bool formatTables) const;

    // Strings in id order: entry i holds string id i + 1.
    std::vector<std::string_view> getStringTable() const;

    static uint32_t getImportId(int32_t id0);
    static uint32_t getImportId(int32_t id0, int32_t id1);
    static uint32_t getImportId(int32_t id0, int32_t id1, int32_t id2);
    static int32_t decomposeImportId(uint32_t ids, int32_t& id0, int32_t& id1, int32_t& id2);

    static uint32_t getStringHash(StringRef key);
    // the table slot hint of a string constant: the low byte of its text's VM hash
    uint8_t getConstantHashByte(int32_t cid);

    static std::string getError(const std::string& message);

    static uint8_t getVersion();
    static uint8_t getTypeEncodingVersion();

private:
    struct ConstantKeyHash
    {
        size_t operator()(const ConstantKey& key) const;
    };

    struct TableShapeHash
    {
        size_t operator()(const TableShape& shape) const;
    };

    struct StringRefHash
    {
        size_t operator()(const StringRef& ref) const;
    };

    struct Function
    {
        std::string_view blob; // in blobChunks, until finalize

        uint8_t maxstacksize = 0;
        uint8_t numparams = 0;
        uint8_t numupvalues = 0;
        bool isvararg = false;

        uint32_t debugname = 0;
        int debuglinedefined = 0;
    };

    // What the listings show of a function; kept apart, like the type signatures, so that the
    // function records stay small and cheap to move.
    struct FunctionListing
    {
        std::string dump;
        std::string dumpname;
        std::vector<int> dumpinstoffs;
    };

    struct Jump
    {
        uint32_t source;
        uint32_t target;
    };

    struct DebugLocal
    {
        uint32_t name;
        uint8_t reg;
        uint32_t startpc; // instruction index where the local is first live
        uint32_t endpc; // one past its last live instruction
    };

    struct DebugUpval
    {
        uint32_t name;
    };

    struct TypedLocal
    {
        VornBytecodeType type;
        uint8_t reg;
        uint32_t startpc;
        uint32_t endpc;
    };

    struct TypedUpval
    {
        VornBytecodeType type;
    };

    struct UserdataType
    {
        std::string name;
        uint32_t nameRef = 0;
        bool used = false;
    };

    std::vector<Function> functions;
    // entry i belongs to function i; only made while the listing hook is set
    std::vector<FunctionListing> listings;
    // entry i is the type signature of function i; only made up to the last function that has one
    std::vector<std::string> typeInfos;
    // The blobs of the finished functions. A blob is written through a cursor into space reserved
    // for its largest encoding; the space comes from chunks that never move, so it is neither
    // filled before it is written, as a string's would be, nor copied as the blobs grow.
    std::vector<std::unique_ptr<char[]>> blobChunks;
    char* blobCursor = nullptr; // the free space of the last chunk
    char* blobLimit = nullptr;
    size_t totalBlobSize = 0;
    uint32_t currentFunction = ~0u;
    uint32_t mainFunction = ~0u;

    size_t totalInstructionCount = 0;
    std::vector<uint32_t> insns;
    std::vector<int> lines;
    std::vector<Constant> constants;
    std::vector<uint32_t> protos;
    std::vector<Jump> jumps;

    std::vector<TableShape> tableShapes;
    std::vector<ClassShape> classShapes;
    std::vector<uint32_t> feedbackSlots;

    bool hasLongJumps = false;

    DenseHashMap<ConstantKey, int32_t, ConstantKeyHash> constantMap;
    // String ids are dense, so the open function finds its string constants by id instead of
    // through constantMap: entry i is the constant index of string id i, or -1.
    std::vector<int32_t> stringConstants;
    std::vector<uint32_t> stringConstantsUsed; // the entries to reset when the function ends
    DenseHashMap<TableShape, int32_t, TableShapeHash> tableShapeMap;
    // Function ids are dense too: entry i is the child index of function i in the open function,
    // or -1; protos lists the entries to reset.
    std::vector<int16_t> childIndices;

    int debugLine = 0;
    // the range of the lines set in the open function, which contains the lines of its code
    int lowestDebugLine = INT_MAX;
    int highestDebugLine = INT_MIN;

    std::vector<DebugLocal> debugLocals;
    std::vector<DebugUpval> debugUpvals;

    std::vector<TypedLocal> typedLocals;
    std::vector<TypedUpval> typedUpvals;

    std::vector<UserdataType> userdataTypes;

    DenseHashMap<StringRef, uint32_t, StringRefHash> stringTable;
    // The last strings added, by the address of their text: most strings are names, which come
    // again and again from the same interned text, and the bytes behind a reference never change
    // (stringTable keeps the reference), so a hit needs neither the text's hash nor a probe of
    // the module-wide table.
    struct RecentString
    {
        const char* data = nullptr;
        size_t length = 0;
        uint32_t index = 0;
    };
    static const size_t kFirstRecentStringCount = 256; // powers of two
    static const size_t kRecentStringCount = 4096;
    std::vector<RecentString> recentStrings;
    size_t recentStringMask; // its size less one, kept so that a look-up needs no division
    std::vector<StringRef> stringEntries; // by string-table index - 1
    std::vector<uint16_t> stringHashBytes; // likewise; 0 until asked for, then 0x100 | hash byte
    std::vector<StringRef> debugStrings;

    std::vector<std::pair<uint32_t, uint32_t>> debugRemarks; // instruction index, offset into debugRemarkBuffer
    std::string debugRemarkBuffer;

    BytecodeEncoder* encoder = nullptr;
    std::string bytecode;

    uint32_t dumpFlags = 0;
    std::vector<std::string> dumpSource;
    std::vector<std::pair<int, std::string>> dumpRemarks;

    std::string (BytecodeBuilder::*dumpHook)(std::vector<int>& dumpinstoffs) const = nullptr;

    void emitWord(uint32_t word);

    FunctionListing& openListing();
    const FunctionListing* findListing(uint32_t id) const;
    const std::string& getTypeInfo(uint32_t id) const;

    int32_t addConstant(const ConstantKey& key, const Constant& value);
    uint32_t addStringTableEntry(StringRef value);
    uint32_t findOrAddString(StringRef value);
    size_t recentStringSlot(StringRef value) const;
    uint8_t cacheStringHashByte(uint32_t index);

    void clearState();

    char* reserveBlob(size_t bound);
    std::string_view writeFunction(uint32_t id, uint8_t flags, uint64_t cost);
    bool hasTypeInfo() const;
    std::string encodeTypeInfo() const;
    size_t bodySizeBound(size_t lineInfoBytes) const;
    size_t constantsSizeBound() const;
    size_t lineInfoSize(int logspan) const;
    void putConstants(char*& out) const;
    void putDebugInfo(char*& out) const;
    void putLineInfo(char*& out, int logspan) const;
    void putClassShape(char*& out, const ClassShape& shape) const;
    void writeStringTable(std::string& ss) const;

    bool hasUnsetLines() const;
    int calcLinesLogSpan() const;

    std::string dumpCurrentFunction(std::vector<int>& dumpinstoffs) const;
    void dumpDebugLocals(std::string& result) const;
    void dumpTypes(std::string& result) const;
    void dumpConstants(std::string& result) const;
    void dumpCode(std::string& result, std::vector<int>& dumpinstoffs) const;
    void dumpStringConstant(std::string& result, StringRef str) const;
    void dumpTableConstant(std::string& result, const TableShape& shape, bool formatTables) const;
    const char* getTypeName(uint8_t type) const;
    StringRef getDebugString(uint32_t id) const;
    int getLine(size_t pc) const;
};

inline bool BytecodeBuilder::keepsRemarks() const
{
    return (dumpFlags & DumpRemarks) != 0;
}

// Set for nearly every node compiled, mostly to the line already set. That line is in the range
// already, or is the 0 a function starts with, which code before the first line set has anyway.
inline void BytecodeBuilder::setDebugLine(int line)
{
    if (line == debugLine)
        return;

    debugLine = line;
    lowestDebugLine = std::min(lowestDebugLine, line);
    highestDebugLine = std::max(highestDebugLine, line);
}

// The emitters run for every word of code, so they are inline.
inline void BytecodeBuilder::emitWord(uint32_t word)
{
    insns.push_back(word);
    lines.push_back(debugLine);
}

inline void BytecodeBuilder::emitABC(VornOpcode op, uint8_t a, uint8_t b, uint8_t c)
{
    emitWord(uint32_t(op) | (a << 8) | (b << 16) | (uint32_t(c) << 24));
}

inline void BytecodeBuilder::emitAD(VornOpcode op, uint8_t a, int16_t d)
{
    emitWord(uint32_t(op) | (a << 8) | (uint32_t(uint16_t(d)) << 16));
}

inline void BytecodeBuilder::emitE(VornOpcode op, int32_t e)
{
    emitWord(uint32_t(op) | (uint32_t(e) << 8));
}

inline void BytecodeBuilder::emitAux(uint32_t aux)
{
    emitWord(aux);
}

// A name is mostly used as a key many times, so its hash is computed once; asked for every use, the
// byte is looked up inline.
inline uint8_t BytecodeBuilder::getConstantHashByte(int32_t cid)
{
    VORN_ASSERT(constants[cid].type == Constant::Type_String);

    uint32_t index = constants[cid].valueString - 1;
    uint16_t cached = stringHashBytes[index];

    return cached != 0 ? uint8_t(cached) : cacheStringHashByte(index);
}

// Asked for every jump, local and call, so inline too.
inline uint32_t BytecodeBuilder::addFbSlot(VornFeedbackType type)
{
    VORN_ASSERT(type == VFT_CALL);
    (void)type;

    feedbackSlots.push_back(uint32_t(insns.size()));
    return uint32_t(feedbackSlots.size() - 1);
}

inline size_t BytecodeBuilder::emitLabel()
{
    return insns.size();
}

inline size_t BytecodeBuilder::getInstructionCount() const
{
    return insns.size();
}

inline uint32_t BytecodeBuilder::getDebugPC() const
{
    return uint32_t(insns.size());
}

} // namespace Vorn
