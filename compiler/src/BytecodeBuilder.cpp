#include "Vorn/BytecodeBuilder.h"

#include "Vorn/Common.h"
#include "Vorn/StringHash.h"
#include "Vorn/StringUtils.h"

#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>

// Both ways of clearing the per-function state and of computing line info give the same
// result, so the builder has only one; the flag stays registered for command lines that set it.
VORN_FASTFLAGVARIABLE(VornVirtualBcBuilder)
VORN_FASTFLAGVARIABLE(VornBytecodeCostModel)

VORN_FASTFLAG(VornEmitCallFeedback)
VORN_FASTFLAG(DebugVornUserDefinedClasses)

namespace Vorn
{

static const uint32_t kMaxConstantCount = 1 << 23;
static const uint32_t kMaxClosureCount = 1 << 15;
static const int kMaxJumpDistance = 1 << 23;
// A jump this far may need expansion: every expanded jump in between adds two words,
// so shorter jumps still fit in D afterwards.
static const int kMaxJumpDistanceConservative = 32767 / 3;

static const uint32_t kExpansionJumpWord = VOP_JUMP | (1 << 16);
static const uint32_t kExpansionJumpxWord = VOP_JUMPX;

// Per-function maps keep their slots for the next function unless they grew beyond this.
static const size_t kMapClearThreshold = 32;

// A varint of a 64-bit value takes at most ten bytes.
static const size_t kMaxVarIntSize = 10;

// Most blobs take a few hundred bytes, so a chunk holds hundreds of them.
static const size_t kBlobChunkSize = 256 * 1024;

// Function blobs are written through a cursor into space sized in advance for the largest
// encoding, since appending byte by byte checks the capacity and stores the size every time.
static void putByte(char*& out, unsigned char value)
{
    *out++ = char(value);
}

static void putInt(char*& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        putByte(out, uint8_t(value >> shift));
}

static void putVarInt(char*& out, uint64_t value)
{
    do
    {
        putByte(out, uint8_t((value & 127) | ((value > 127) << 7)));
        value >>= 7;
    } while (value);
}

static void putFloat(char*& out, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    putInt(out, bits);
}

static void putDouble(char*& out, double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    putInt(out, uint32_t(bits));
    putInt(out, uint32_t(bits >> 32));
}

static bool isLittleEndianHost()
{
    const uint32_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

// The instruction stream is most of a function's blob; on a little-endian host its words
// already have the blob's byte order and are copied as they are.
static void putWords(char*& out, const std::vector<uint32_t>& words)
{
    if (isLittleEndianHost())
    {
        memcpy(out, words.data(), words.size() * sizeof(uint32_t));
        out += words.size() * sizeof(uint32_t);
        return;
    }

    for (uint32_t word : words)
        putInt(out, word);
}

static void writeByte(std::string& ss, unsigned char value)
{
    ss.push_back(char(value));
}

static void writeVarInt(std::string& ss, uint64_t value)
{
    char buffer[kMaxVarIntSize];
    char* out = buffer;
    putVarInt(out, value);
    // by pointer and length: appending a pair of iterators takes the string's general replace
    ss.append(buffer, size_t(out - buffer));
}

static uint64_t bitsOf(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

static uint32_t bitsOf(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

static int floorLog2(size_t value)
{
    int result = 0;
    while ((size_t(2) << result) <= value)
        result++;
    return result;
}

bool BytecodeBuilder::StringRef::operator==(const StringRef& other) const
{
    if (!data || !other.data)
        return data == other.data;

    // names come again and again from the same interned text, which needs no comparison
    return length == other.length && (data == other.data || memcmp(data, other.data, length) == 0);
}

bool BytecodeBuilder::TableShape::operator==(const TableShape& other) const
{
    if (length != other.length || hasConstants != other.hasConstants)
        return false;

    if (memcmp(keys, other.keys, length * sizeof(keys[0])) != 0)
        return false;

    return !hasConstants || memcmp(constants, other.constants, length * sizeof(constants[0])) == 0;
}

bool BytecodeBuilder::ConstantKey::operator==(const ConstantKey& other) const
{
    return type == other.type && value == other.value && extra == other.extra;
}

size_t BytecodeBuilder::ConstantKeyHash::operator()(const ConstantKey& key) const
{
    if (key.type == Constant::Type_Vector)
    {
        uint32_t words[4] = {uint32_t(key.value), uint32_t(key.value >> 32), uint32_t(key.extra), uint32_t(key.extra >> 32)};
        static const uint32_t primes[4] = {73856093, 19349663, 83492791, 39916801};

        uint32_t result = 0;
        for (int i = 0; i < 4; ++i)
            result ^= (words[i] ^ (words[i] >> 17)) * primes[i];
        return result;
    }

    // two rounds of a multiplicative mix over the kind and the value
    const uint32_t m = 0x5bd1e995;
    uint32_t lo = uint32_t(key.value);
    uint32_t hi = uint32_t(key.value >> 32);

    uint32_t h1 = (uint32_t(key.type) * m) ^ hi;
    uint32_t h2 = (lo ^ (h1 >> 18)) * m;
    h1 = (h1 ^ (h2 >> 22)) * m;
    h2 = (h2 ^ (h1 >> 17)) * m;
    h1 = (h1 ^ (h2 >> 19)) * m;
    return h1;
}

size_t BytecodeBuilder::TableShapeHash::operator()(const TableShape& shape) const
{
    uint32_t hash = 0x811c9dc5;

    for (unsigned int i = 0; i < shape.length; ++i)
    {
        hash = (hash ^ uint32_t(shape.keys[i])) * 16777619;

        if (shape.hasConstants)
            hash = (hash ^ uint32_t(shape.constants[i])) * 16777619;
    }

    return hash;
}

static uint64_t load64(const char* data)
{
    uint64_t word;
    memcpy(&word, data, sizeof(word));
    return word;
}

static uint32_t load32(const char* data)
{
    uint32_t word;
    memcpy(&word, data, sizeof(word));
    return word;
}

// Mixes the text eight bytes at a time, since hashing strings byte by byte is most of the cost
// of adding them; the last word overlaps the one before it rather than being assembled bytewise.
size_t BytecodeBuilder::StringRefHash::operator()(const StringRef& ref) const
{
    const uint64_t m = 0x9e3779b97f4a7c15ull;
    const char* data = ref.data;
    size_t length = ref.length;

    uint64_t hash = length * m;
    auto mix = [&](uint64_t word) {
        hash = (hash ^ word) * m;
        hash ^= hash >> 32;
    };

    if (length >= 8)
    {
        for (size_t i = 0; i + 8 < length; i += 8)
            mix(load64(data + i));

        mix(load64(data + length - 8));
    }
    else if (length >= 4)
    {
        mix(load32(data) | (uint64_t(load32(data + length - 4)) << 32));
    }
    else if (length > 0)
    {
        mix(uint8_t(data[0]) | (uint64_t(uint8_t(data[length / 2])) << 8) | (uint64_t(uint8_t(data[length - 1])) << 16));
    }

    return size_t(hash);
}

BytecodeBuilder::BytecodeBuilder(BytecodeEncoder* encoder)
    : constantMap({Constant::Type_Nil, ~0ull, 0})
    , tableShapeMap(TableShape())
    , stringTable({nullptr, 0})
    , recentStrings(kFirstRecentStringCount)
    , recentStringMask(kFirstRecentStringCount - 1)
    , encoder(encoder)
{
    insns.reserve(32);
    lines.reserve(32);
    constants.reserve(16);
    protos.reserve(16);
    functions.reserve(8);
}

uint32_t BytecodeBuilder::beginFunction(uint8_t numparams, bool isvararg)
{
    VORN_ASSERT(currentFunction == ~0u);

    uint32_t id = uint32_t(functions.size());

    Function& func = functions.emplace_back();
    func.numparams = numparams;
    func.isvararg = isvararg;

    currentFunction = id;
    hasLongJumps = false;
    debugLine = 0;
    lowestDebugLine = INT_MAX;
    highestDebugLine = INT_MIN;

    return id;
}

void BytecodeBuilder::endFunction(uint8_t maxstacksize, uint8_t numupvalues, uint8_t flags, uint64_t cost)
{
    VORN_ASSERT(currentFunction != ~0u);

    Function& func = functions[currentFunction];
    func.maxstacksize = maxstacksize;
    func.numupvalues = numupvalues;

    // the listing shows the words as emitted, before the encoder rewrites them
    if (dumpHook)
    {
        FunctionListing& listing = openListing();
        listing.dump = (this->*dumpHook)(listing.dumpinstoffs);
    }

    if (encoder)
        encoder->encode(insns.data(), insns.size());

    func.blob = writeFunction(currentFunction, flags, cost);
    totalBlobSize += func.blob.size();

    currentFunction = ~0u;
    totalInstructionCount += insns.size();

    clearState();
}

void BytecodeBuilder::clearState()
{
    insns.clear();
    lines.clear();
    constants.clear();
    jumps.clear();
    tableShapes.clear();
    classShapes.clear();
    feedbackSlots.clear();

    debugLocals.clear();
    debugUpvals.clear();
    typedLocals.clear();
    typedUpvals.clear();

    for (uint32_t id : stringConstantsUsed)
        stringConstants[id] = -1;
    stringConstantsUsed.clear();

    for (uint32_t fid : protos)
        childIndices[fid] = -1;

    constantMap.clear(kMapClearThreshold);
    tableShapeMap.clear(kMapClearThreshold);
    protos.clear();

    debugRemarks.clear();
    debugRemarkBuffer.clear();
}

BytecodeBuilder::FunctionListing& BytecodeBuilder::openListing()
{
    // the hook may have been set after the first functions, which then have empty listings
    if (listings.size() <= currentFunction)
        listings.resize(currentFunction + 1);

    return listings[currentFunction];
}

const BytecodeBuilder::FunctionListing* BytecodeBuilder::findListing(uint32_t id) const
{
    return id < listings.size() ? &listings[id] : nullptr;
}

const std::string& BytecodeBuilder::getTypeInfo(uint32_t id) const
{
    static const std::string none;
    return id < typeInfos.size() ? typeInfos[id] : none;
}

void BytecodeBuilder::setMainFunction(uint32_t fid)
{
    VORN_ASSERT(fid < functions.size());
    mainFunction = fid;
}

void BytecodeBuilder::setFunctionTypeInfo(std::string value)
{
    if (typeInfos.size() <= currentFunction)
        typeInfos.resize(currentFunction + 1);

    typeInfos[currentFunction] = std::move(value);
}

int32_t BytecodeBuilder::addConstant(const ConstantKey& key, const Constant& value)
{
    if (int32_t* cache = constantMap.find(key))
        return *cache;

    if (constants.size() >= kMaxConstantCount)
        return -1;

    int32_t id = int32_t(constants.size());
    constantMap[key] = id;
    constants.push_back(value);

    return id;
}

uint32_t BytecodeBuilder::addStringTableEntry(StringRef value)
{
    // a null reference is the map's free-slot marker, so it stands for the empty string here
    if (!value.data)
        value = {"", 0};

    const RecentString& recent = recentStrings[recentStringSlot(value)];
    if (recent.data == value.data && recent.length == value.length)
        return recent.index;

    uint32_t index = findOrAddString(value);

    // A small module fills few slots, so the cache starts small and doubles while the strings
    // outnumber its slots; a doubling forgets what it held, which only costs look-ups.
    if (stringEntries.size() > recentStrings.size() && recentStrings.size() < kRecentStringCount)
    {
        recentStrings.assign(recentStrings.size() * 2, RecentString{});
        recentStringMask = recentStrings.size() - 1;
    }

    recentStrings[recentStringSlot(value)] = {value.data, value.length, index};
    return index;
}

size_t BytecodeBuilder::recentStringSlot(StringRef value) const
{
    return DenseHashPointer()(value.data) & recentStringMask;
}

uint32_t BytecodeBuilder::findOrAddString(StringRef value)
{
    uint32_t& index = stringTable[value];

    if (index == 0)
    {
        index = uint32_t(stringTable.size());
        stringEntries.push_back(value);
        stringHashBytes.push_back(0);

        // the constant table prints strings too, so it needs them even without the code listing
        if (dumpFlags & (DumpCode | DumpConstants))
            debugStrings.push_back(value);
    }

    return index;
}

uint8_t BytecodeBuilder::cacheStringHashByte(uint32_t index)
{
    uint16_t& cached = stringHashBytes[index];
    cached = uint16_t(0x100 | uint8_t(getStringHash(stringEntries[index])));

    return uint8_t(cached);
}

int32_t BytecodeBuilder::addConstantNil()
{
    Constant c = {Constant::Type_Nil, {}};

    ConstantKey k = {Constant::Type_Nil, 0, 0};
    return addConstant(k, c);
}

int32_t BytecodeBuilder::addConstantBoolean(bool value)
{
    Constant c = {Constant::Type_Boolean, {}};
    c.valueBoolean = value;

    ConstantKey k = {Constant::Type_Boolean, value, 0};
    return addConstant(k, c);
}

int32_t BytecodeBuilder::addConstantNumber(double value)
{
    Constant c = {Constant::Type_Number, {}};
    c.valueNumber = value;

    // by bits: 0.0 and -0.0 stay apart, equal NaNs share an entry
    ConstantKey k = {Constant::Type_Number, bitsOf(value), 0};
    return addConstant(k, c);
}

int32_t BytecodeBuilder::addConstantInteger(int64_t value)
{
    Constant c = {Constant::Type_Integer, {}};
    c.valueInteger = value;

    ConstantKey k = {Constant::Type_Integer, uint64_t(value), 0};
    return addConstant(k, c);
}

int32_t BytecodeBuilder::addConstantVector(float x, float y, float z, float w)
{
    Constant c = {Constant::Type_Vector, {}};
    c.valueVector[0] = x;
    c.valueVector[1] = y;
    c.valueVector[2] = z;
    c.valueVector[3] = w;

    ConstantKey k = {Constant::Type_Vector, bitsOf(x) | (uint64_t(bitsOf(y)) << 32), bitsOf(z) | (uint64_t(bitsOf(w)) << 32)};
    return addConstant(k, c);
}

int32_t BytecodeBuilder::addConstantString(StringRef value)
{
    uint32_t index = addStringTableEntry(value);

    if (index >= stringConstants.size())
        stringConstants.resize(index + 1, -1);

    int32_t& cid = stringConstants[index];

    if (cid >= 0)
        return cid;

    if (constants.size() >= kMaxConstantCount)
        return -1;

    Constant c = {Constant::Type_String, {}};
    c.valueString = index;

    cid = int32_t(constants.size());
    stringConstantsUsed.push_back(index);
    constants.push_back(c);

    return cid;
}

int32_t BytecodeBuilder::addImport(uint32_t iid)
{
    Constant c = {Constant::Type_Import, {}};
    c.valueImport = iid;

    ConstantKey k = {Constant::Type_Import, iid, 0};
    return addConstant(k, c);
}

int32_t BytecodeBuilder::addConstantClosure(uint32_t fid)
{
    Constant c = {Constant::Type_Closure, {}};
    c.valueClosure = fid;

    ConstantKey k = {Constant::Type_Closure, fid, 0};
    return addConstant(k, c);
}

int32_t BytecodeBuilder::addConstantTable(const TableShape& shape)
{
    // the empty shape is the map's free-slot marker and can't be looked up; it is never shared
    bool shareable = shape.length > 0;

    if (shareable)
        if (int32_t* cache = tableShapeMap.find(shape))
            return *cache;

    if (constants.size() >= kMaxConstantCount)
        return -1;

    Constant c = {Constant::Type_Table, {}};
    c.valueTable = uint32_t(tableShapes.size());

    int32_t id = int32_t(constants.size());
    tableShapes.push_back(shape);
    if (shareable)
        tableShapeMap[shape] = id;
    constants.push_back(c);

    return id;
}

int32_t BytecodeBuilder::addClassShape(ClassShape shape)
{
    if (constants.size() >= kMaxConstantCount)
        return -1;

    Constant c = {Constant::Type_ClassShape, {}};
    c.valueClassShape = uint32_t(classShapes.size());

    int32_t id = int32_t(constants.size());
    classShapes.push_back(std::move(shape));
    constants.push_back(c);

    return id;
}

int32_t BytecodeBuilder::addChildFunction(uint32_t fid)
{
    // doubled, since nearly every closure names a function newer than all before it
    if (fid >= childIndices.size())
        childIndices.resize(std::max(size_t(fid) + 1, 2 * childIndices.size()), -1);

    int16_t& index = childIndices[fid];

    if (index >= 0)
        return index;

    uint32_t id = uint32_t(protos.size());

    if (id >= kMaxClosureCount)
        return -1;

    index = int16_t(id);
    protos.push_back(fid);

    return int32_t(id);
}

void BytecodeBuilder::undoEmit(VornOpcode op)
{
    VORN_ASSERT(!insns.empty());
    VORN_ASSERT(INSN_OP(insns.back()) == uint32_t(op));
    (void)op;

    insns.pop_back();
    lines.pop_back();
}

bool BytecodeBuilder::patchJumpD(size_t jumpLabel, size_t targetLabel)
{
    VORN_ASSERT(jumpLabel < insns.size());

    int64_t offset = int64_t(targetLabel) - int64_t(jumpLabel) - 1;

    if (int16_t(offset) == offset)
    {
        VORN_ASSERT(INSN_D(insns[jumpLabel]) == 0);
        insns[jumpLabel] |= uint32_t(uint16_t(offset)) << 16;
    }
    else if (std::abs(offset) < kMaxJumpDistance)
    {
        // expandJumps will route the jump through a JUMPX
        hasLongJumps = true;
    }
    else
    {
        return false;
    }

    jumps.push_back({uint32_t(jumpLabel), uint32_t(targetLabel)});
    return true;
}

bool BytecodeBuilder::patchSkipC(size_t jumpLabel, size_t targetLabel)
{
    VORN_ASSERT(jumpLabel < insns.size());

    uint32_t offset = uint32_t(targetLabel - jumpLabel - 1);

    if (offset >= 256)
        return false;

    VORN_ASSERT(INSN_C(insns[jumpLabel]) == 0);
    insns[jumpLabel] |= offset << 24;
    return true;
}

void BytecodeBuilder::patchAux(size_t index, uint32_t value)
{
    VORN_ASSERT(index < insns.size());
    insns[index] = value;
}

void BytecodeBuilder::foldJumps()
{
    // D offsets of long jumps are not patched yet, so their targets can't be followed
    if (hasLongJumps)
        return;

    for (Jump& jump : jumps)
    {
        uint32_t jumpInsn = insns[jump.source];
        int64_t target = int64_t(jump.source) + INSN_D(jumpInsn) + 1;

        auto isForwardJumpAt = [&](int64_t pc) { return pc < int64_t(insns.size()) && INSN_OP(insns[pc]) == VOP_JUMP && INSN_D(insns[pc]) >= 0; };

        while (isForwardJumpAt(target))
            target += INSN_D(insns[target]) + 1;

        int64_t offset = target - jump.source - 1;
        bool landsOnReturn = target < int64_t(insns.size()) && INSN_OP(insns[target]) == VOP_RETURN;

        if (INSN_OP(jumpInsn) == VOP_JUMP && landsOnReturn)
            insns[jump.source] = insns[target];
        else if (int16_t(offset) == offset)
            insns[jump.source] = (jumpInsn & 0xffff) | (uint32_t(uint16_t(offset)) << 16);

        jump.target = uint32_t(target);
    }
}

bool BytecodeBuilder::expandJumps()
{
    if (!hasLongJumps)
        return true;

    auto needsExpansion = [](const Jump& jump) { return std::abs(int64_t(jump.target) - int64_t(jump.source) - 1) > kMaxJumpDistanceConservative; };

    std::vector<bool> expandAt(insns.size());
    for (const Jump& jump : jumps)
        if (needsExpansion(jump))
            expandAt[jump.source] = true;

    std::vector<uint32_t> newinsns;
    std::vector<int> newlines;
    newinsns.reserve(insns.size() + 2 * jumps.size());
    newlines.reserve(insns.size() + 2 * jumps.size());

    // new index of every old word, and of the end of the code
    std::vector<uint32_t> remap(insns.size() + 1);

    for (size_t i = 0; i < insns.size();)
    {
        if (expandAt[i])
        {
            // straight-line code steps over the JUMPX into the jump; the taken jump lands on the JUMPX
            newinsns.push_back(kExpansionJumpWord);
            newinsns.push_back(kExpansionJumpxWord);
            newlines.push_back(lines[i]);
            newlines.push_back(lines[i]);
        }

        int oplen = getOpLength(VornOpcode(INSN_OP(insns[i])));

        for (int j = 0; j < oplen && i < insns.size(); ++j, ++i)
        {
            remap[i] = uint32_t(newinsns.size());
            newinsns.push_back(insns[i]);
            newlines.push_back(lines[i]);
        }
    }

    remap[insns.size()] = uint32_t(newinsns.size());

    for (const Jump& jump : jumps)
    {
        VORN_ASSERT(jump.target <= insns.size());

        int64_t newSource = remap[jump.source];
        int64_t newTarget = remap[jump.target];
        uint32_t& word = newinsns[newSource];

        if (needsExpansion(jump))
        {
            int64_t offset = newTarget - newSource;

            if (offset < -kMaxJumpDistance || offset >= kMaxJumpDistance)
                return false;

            uint32_t& jumpx = newinsns[newSource - 1];
            jumpx = (jumpx & 0xff) | (uint32_t(offset) << 8);
            word = (word & 0xffff) | (uint32_t(uint16_t(-2)) << 16);
        }
        else
        {
            int64_t offset = newTarget - newSource - 1;
            VORN_ASSERT(int16_t(offset) == offset);

            word = (word & 0xffff) | (uint32_t(uint16_t(offset)) << 16);
        }
    }

    insns.swap(newinsns);
    lines.swap(newlines);

    auto remapRange = [&](uint32_t& startpc, uint32_t& endpc) {
        VORN_ASSERT(startpc <= endpc && endpc < remap.size());
        endpc = startpc == endpc ? remap[startpc] : remap[endpc - 1] + 1;
        startpc = remap[startpc];
    };

    for (DebugLocal& local : debugLocals)
        remapRange(local.startpc, local.endpc);

    for (TypedLocal& local : typedLocals)
        remapRange(local.startpc, local.endpc);

    // slots and remarks name instructions too; left alone they would point before their instruction
    for (uint32_t& slot : feedbackSlots)
        slot = remap[slot];

    for (auto& remark : debugRemarks)
        remark.first = remap[remark.first];

    return true;
}

void BytecodeBuilder::setDebugFunctionName(StringRef name)
{
    uint32_t index = addStringTableEntry(name);

    functions[currentFunction].debugname = index;

    if (dumpHook)
        openListing().dumpname = std::string(name.data ? name.data : "", name.length);
}

void BytecodeBuilder::setDebugFunctionLineDefined(int line)
{
    functions[currentFunction].debuglinedefined = line;
}

void BytecodeBuilder::pushDebugLocal(StringRef name, uint8_t reg, uint32_t startpc, uint32_t endpc)
{
    uint32_t index = addStringTableEntry(name);

    debugLocals.push_back({index, reg, startpc, endpc});
}

void BytecodeBuilder::pushDebugUpval(StringRef name)
{
    uint32_t index = addStringTableEntry(name);

    debugUpvals.push_back({index});
}

void BytecodeBuilder::pushLocalTypeInfo(VornBytecodeType type, uint8_t reg, uint32_t startpc, uint32_t endpc)
{
    typedLocals.push_back({type, reg, startpc, endpc});
}

void BytecodeBuilder::pushUpvalTypeInfo(VornBytecodeType type)
{
    typedUpvals.push_back({type});
}

uint32_t BytecodeBuilder::addUserdataType(const char* name)
{
    UserdataType ty;
    ty.name = name;

    userdataTypes.push_back(std::move(ty));
    return uint32_t(userdataTypes.size() - 1);
}

void BytecodeBuilder::useUserdataType(uint32_t index)
{
    VORN_ASSERT(index < userdataTypes.size());
    userdataTypes[index].used = true;
}

const char* BytecodeBuilder::tryGetUserdataTypeName(VornBytecodeType type) const
{
    unsigned index = unsigned((type & ~VBT_OPTIONAL_BIT) - VBT_TAGGED_USERDATA_BASE);

    return index < userdataTypes.size() ? userdataTypes[index].name.c_str() : nullptr;
}

size_t BytecodeBuilder::getTotalInstructionCount() const
{
    return totalInstructionCount;
}

void BytecodeBuilder::addDebugRemark(const char* format, ...)
{
    if (!keepsRemarks())
        return;

    size_t offset = debugRemarkBuffer.size();

    va_list args;
    va_start(args, format);
    vformatAppend(debugRemarkBuffer, format, args);
    va_end(args);

    // the remark buffer is a sequence of NUL-terminated texts
    debugRemarkBuffer += '\0';

    debugRemarks.emplace_back(uint32_t(insns.size()), uint32_t(offset));
    dumpRemarks.emplace_back(debugLine, debugRemarkBuffer.c_str() + offset);
}

void BytecodeBuilder::finalize()
{
    VORN_ASSERT(bytecode.empty());
    VORN_ASSERT(mainFunction != ~0u);

    for (UserdataType& ty : userdataTypes)
        if (ty.used)
            ty.nameRef = addStringTableEntry({ty.name.data(), ty.name.size()});

    size_t capacity = 16;

    for (const StringRef& str : stringEntries)
        capacity += str.length + 2;

    capacity += totalBlobSize + functions.size() * 5;

    bytecode.reserve(capacity);

    writeByte(bytecode, getVersion());
    writeByte(bytecode, getTypeEncodingVersion());

    writeStringTable(bytecode);

    for (size_t i = 0; i < userdataTypes.size(); ++i)
    {
        if (userdataTypes[i].used)
        {
            writeByte(bytecode, uint8_t(i + 1));
            writeVarInt(bytecode, userdataTypes[i].nameRef);
        }
    }

    writeByte(bytecode, 0);

    writeVarInt(bytecode, functions.size());

    // with the cost model, each blob is preceded by its size
    bool sized = FFlag::VornBytecodeCostModel.value;

    for (Function& func : functions)
    {
        if (sized)
            writeVarInt(bytecode, func.blob.size());

        bytecode.append(func.blob.data(), func.blob.size());
        func.blob = {};
    }

    // the blob holds its own copy now
    blobChunks.clear();
    blobCursor = blobLimit = nullptr;

    writeVarInt(bytecode, mainFunction);
}

char* BytecodeBuilder::reserveBlob(size_t bound)
{
    if (size_t(blobLimit - blobCursor) < bound)
    {
        size_t size = std::max(kBlobChunkSize, bound);

        // not value-initialized: the chunk is only read where blobs were written
        blobChunks.push_back(std::unique_ptr<char[]>(new char[size]));
        blobCursor = blobChunks.back().get();
        blobLimit = blobCursor + size;
    }

    return blobCursor;
}

std::string_view BytecodeBuilder::writeFunction(uint32_t id, uint8_t flags, uint64_t cost)
{
    const Function& func = functions[id];

    // without type information, as for nearly every function, the block is empty
    std::string typeInfo;
    if (hasTypeInfo())
        typeInfo = encodeTypeInfo();

    // a function without code has no lines to describe, and no block count to write them in
    bool hasLines = !lines.empty() && !hasUnsetLines();
    int lineLogSpan = hasLines ? calcLinesLogSpan() : 0;

    size_t headerBound = 5 + kMaxVarIntSize + typeInfo.size();
    size_t bound = headerBound + bodySizeBound(hasLines ? lineInfoSize(lineLogSpan) : 0);
    char* start = reserveBlob(bound);
    char* out = start;

    putByte(out, func.maxstacksize);
    putByte(out, func.numparams);
    putByte(out, func.numupvalues);
    putByte(out, func.isvararg);
    putByte(out, flags);

    putVarInt(out, typeInfo.size());
    memcpy(out, typeInfo.data(), typeInfo.size());
    out += typeInfo.size();

    putVarInt(out, insns.size());
    putWords(out, insns);

    putConstants(out);

    putVarInt(out, protos.size());
    for (uint32_t child : protos)
        putVarInt(out, child);

    // sign-extended, so a negative line takes ten bytes
    putVarInt(out, uint64_t(int64_t(func.debuglinedefined)));
    putVarInt(out, func.debugname);

    putByte(out, hasLines);
    if (hasLines)
        putLineInfo(out, lineLogSpan);

    putDebugInfo(out);

    uint8_t version = getVersion();

    if (version >= VBC_VERSION_CALL_FEEDBACK)
    {
        size_t count = FFlag::VornEmitCallFeedback.value ? feedbackSlots.size() : 0;

        putVarInt(out, count);
        for (size_t i = 0; i < count; ++i)
        {
            putByte(out, VFT_CALL);
            putVarInt(out, feedbackSlots[i]);
        }
    }

    if (version >= VBC_VERSION_COST_MODEL && (flags & VPF_HAS_COST))
        putVarInt(out, cost);

    VORN_ASSERT(out <= start + bound);
    blobCursor = out;

    return {start, size_t(out - start)};
}

size_t BytecodeBuilder::bodySizeBound(size_t lineInfoBytes) const
{
    size_t bound = kMaxVarIntSize + insns.size() * sizeof(uint32_t);

    bound += constantsSizeBound();
    bound += kMaxVarIntSize * (1 + protos.size());
    bound += kMaxVarIntSize * 2 + 1 + lineInfoBytes;
    bound += 1 + kMaxVarIntSize * 2 + debugLocals.size() * (kMaxVarIntSize * 3 + 1) + debugUpvals.size() * kMaxVarIntSize;
    bound += kMaxVarIntSize + feedbackSlots.size() * (1 + kMaxVarIntSize);
    bound += kMaxVarIntSize; // cost

    return bound;
}

size_t BytecodeBuilder::constantsSizeBound() const
{
    // a number or a vector is the longest of the fixed-size kinds: a tag and 16 bytes
    size_t bound = kMaxVarIntSize + constants.size() * 17;

    // every table and class shape belongs to exactly one constant
    for (const TableShape& shape : tableShapes)
        bound += kMaxVarIntSize + shape.length * (kMaxVarIntSize + 4);

    for (const ClassShape& shape : classShapes)
        bound += kMaxVarIntSize * (3 + shape.properties.size() + shape.methods.size());

    return bound;
}

bool BytecodeBuilder::hasTypeInfo() const
{
    return !getTypeInfo(currentFunction).empty() || !typedUpvals.empty() || !typedLocals.empty();
}

std::string BytecodeBuilder::encodeTypeInfo() const
{
    const std::string& signature = getTypeInfo(currentFunction);

    std::string block;

    writeVarInt(block, signature.size());
    writeVarInt(block, typedUpvals.size());
    writeVarInt(block, typedLocals.size());

    block += signature;

    for (const TypedUpval& upval : typedUpvals)
        writeByte(block, upval.type);

    for (const TypedLocal& local : typedLocals)
    {
        writeByte(block, local.type);
        writeByte(block, local.reg);
        writeVarInt(block, local.startpc);
        VORN_ASSERT(local.endpc >= local.startpc);
        writeVarInt(block, local.endpc - local.startpc);
    }

    return block;
}

void BytecodeBuilder::putConstants(char*& out) const
{
    putVarInt(out, constants.size());

    for (const Constant& c : constants)
    {
        switch (c.type)
        {
        case Constant::Type_Nil:
            putByte(out, VCONST_NIL);
            break;

        case Constant::Type_Boolean:
            putByte(out, VCONST_BOOLEAN);
            putByte(out, c.valueBoolean);
            break;

        case Constant::Type_Number:
            putByte(out, VCONST_NUMBER);
            putDouble(out, c.valueNumber);
            break;

        case Constant::Type_Integer:
        {
            bool negative = c.valueInteger < 0;
            // unsigned negation keeps the smallest integer's magnitude, 2^63
            uint64_t magnitude = negative ? 0 - uint64_t(c.valueInteger) : uint64_t(c.valueInteger);

            putByte(out, VCONST_INTEGER);
            putByte(out, negative);
            putVarInt(out, magnitude);
            break;
        }

        case Constant::Type_Vector:
            putByte(out, VCONST_VECTOR);
            for (float component : c.valueVector)
                putFloat(out, component);
            break;

        case Constant::Type_String:
            putByte(out, VCONST_STRING);
            putVarInt(out, c.valueString);
            break;

        case Constant::Type_Import:
            putByte(out, VCONST_IMPORT);
            putInt(out, c.valueImport);
            break;

        case Constant::Type_Table:
        {
            const TableShape& shape = tableShapes[c.valueTable];

            putByte(out, shape.hasConstants ? VCONST_TABLE_WITH_CONSTANTS : VCONST_TABLE);
            putVarInt(out, shape.length);

            for (unsigned int i = 0; i < shape.length; ++i)
            {
                putVarInt(out, shape.keys[i]);
                if (shape.hasConstants)
                    putInt(out, uint32_t(shape.constants[i]));
            }
            break;
        }

        case Constant::Type_Closure:
            putByte(out, VCONST_CLOSURE);
            putVarInt(out, c.valueClosure);
            break;

        case Constant::Type_ClassShape:
            putByte(out, VCONST_CLASS_SHAPE);
            putClassShape(out, classShapes[c.valueClassShape]);
            break;
        }
    }
}

void BytecodeBuilder::putDebugInfo(char*& out) const
{
    if (debugLocals.empty() && debugUpvals.empty())
    {
        putByte(out, 0);
        return;
    }

    putByte(out, 1);

    putVarInt(out, debugLocals.size());
    for (const DebugLocal& local : debugLocals)
    {
        putVarInt(out, local.name);
        putVarInt(out, local.startpc);
        putVarInt(out, local.endpc);
        putByte(out, local.reg);
    }

    putVarInt(out, debugUpvals.size());
    for (const DebugUpval& upval : debugUpvals)
        putVarInt(out, upval.name);
}

void BytecodeBuilder::putClassShape(char*& out, const ClassShape& shape) const
{
    putVarInt(out, uint32_t(shape.name));
    putVarInt(out, shape.properties.size());
    putVarInt(out, shape.methods.size());

    for (int32_t property : shape.properties)
        putVarInt(out, uint32_t(property));

    for (int32_t method : shape.methods)
        putVarInt(out, uint32_t(method));
}

void BytecodeBuilder::writeStringTable(std::string& ss) const
{
    writeVarInt(ss, stringEntries.size());

    for (const StringRef& str : stringEntries)
    {
        writeVarInt(ss, str.length);
        ss.append(str.data, str.length);
    }
}

bool BytecodeBuilder::hasUnsetLines() const
{
    // Code emitted before the first line is set has line 0, and no later code has while every
    // line set is positive, so then only the first line needs a look.
    if (lowestDebugLine > 0)
        return lines[0] == 0;

    // (counted rather than searched: the count is vectorized)
    return std::count(lines.begin(), lines.end(), 0) != 0;
}

int BytecodeBuilder::calcLinesLogSpan() const
{
    const int maxLogSpan = 24;

    // Most functions cover fewer than 256 lines, and then one block of the largest span holds them
    // all. Every line of the code was set by setDebugLine, so the range set there contains them.
    if (lines.size() <= (size_t(1) << maxLogSpan) && int64_t(highestDebugLine) - lowestDebugLine <= 255)
        return maxLogSpan;

    int logspan = maxLogSpan;

    // the span shrinks until every block's lines lie within 255 of its smallest line;
    // blocks already passed stay valid since the new span divides the old one
    for (size_t offset = 0; offset < lines.size(); offset += size_t(1) << logspan)
    {
        size_t span = size_t(1) << logspan;
        int64_t lo = lines[offset];
        int64_t hi = lines[offset];
        size_t next = offset;

        for (; next < lines.size() && next < offset + span; ++next)
        {
            lo = std::min(lo, int64_t(lines[next]));
            hi = std::max(hi, int64_t(lines[next]));

            if (hi - lo > 255)
                break;
        }

        if (next < lines.size() && next - offset < span)
            logspan = floorLog2(next - offset);
    }

    return logspan;
}

size_t BytecodeBuilder::lineInfoSize(int logspan) const
{
    size_t count = ((lines.size() - 1) >> logspan) + 1;

    // the span's logarithm, one byte per instruction, then four per block baseline
    return 1 + lines.size() + count * 4;
}

void BytecodeBuilder::putLineInfo(char*& out, int logspan) const
{
    VORN_ASSERT(!lines.empty());

    size_t span = size_t(1) << logspan;
    size_t count = ((lines.size() - 1) >> logspan) + 1;

    putByte(out, uint8_t(logspan));

    char* deltas = out;
    char* baselines = deltas + lines.size();
    out = baselines + count * 4;

    // Each instruction stores the change of its line's offset from the block baseline, the block's
    // smallest line. Inside a block the baseline cancels, so that change is just the change of the
    // line, modulo 256; only the first instruction of a block needs its offset. The baseline and
    // the changes take a loop each, since each loop on its own is vectorized.
    // (the bytes written may alias anything, so the lines are read through a local pointer)
    const int* line = lines.data();
    uint8_t lastOffset = 0;
    int lastBaseline = 0;

    for (size_t begin = 0; begin < lines.size(); begin += span)
    {
        size_t end = std::min(begin + span, lines.size());
        int baseline = line[begin];

        for (size_t i = begin + 1; i < end; ++i)
            baseline = std::min(baseline, line[i]);

        for (size_t i = begin + 1; i < end; ++i)
            deltas[i] = char(uint8_t(uint32_t(line[i]) - uint32_t(line[i - 1])));

        VORN_ASSERT(line[begin] - baseline <= 255);
        deltas[begin] = char(uint8_t(uint8_t(line[begin] - baseline) - lastOffset));
        lastOffset = uint8_t(line[end - 1] - baseline);

        putInt(baselines, uint32_t(baseline) - uint32_t(lastBaseline));

        lastBaseline = baseline;
    }
}

std::vector<std::string_view> BytecodeBuilder::getStringTable() const
{
    std::vector<std::string_view> result;
    result.reserve(stringEntries.size());

    for (const StringRef& str : stringEntries)
        result.emplace_back(str.data, str.length);

    return result;
}

const std::string& BytecodeBuilder::getBytecode() const
{
    return bytecode;
}

uint32_t BytecodeBuilder::getImportId(int32_t id0)
{
    VORN_ASSERT(unsigned(id0) < 1024);
    return (1u << 30) | (uint32_t(id0) << 20);
}

uint32_t BytecodeBuilder::getImportId(int32_t id0, int32_t id1)
{
    VORN_ASSERT(unsigned(id0 | id1) < 1024);
    return (2u << 30) | (uint32_t(id0) << 20) | (uint32_t(id1) << 10);
}

uint32_t BytecodeBuilder::getImportId(int32_t id0, int32_t id1, int32_t id2)
{
    VORN_ASSERT(unsigned(id0 | id1 | id2) < 1024);
    return (3u << 30) | (uint32_t(id0) << 20) | (uint32_t(id1) << 10) | uint32_t(id2);
}

int32_t BytecodeBuilder::decomposeImportId(uint32_t ids, int32_t& id0, int32_t& id1, int32_t& id2)
{
    int32_t count = int32_t(ids >> 30);
    id0 = count > 0 ? int32_t((ids >> 20) & 1023) : -1;
    id1 = count > 1 ? int32_t((ids >> 10) & 1023) : -1;
    id2 = count > 2 ? int32_t(ids & 1023) : -1;
    return count;
}

uint32_t BytecodeBuilder::getStringHash(StringRef key)
{
    // the VM's string hash for short strings, whose low byte is a table slot hint
    return foldStringBytes(uint32_t(key.length), key.data, key.length);
}

std::string BytecodeBuilder::getError(const std::string& message)
{
    // a zero version byte tells the loader the rest is an error message
    std::string result;
    result.reserve(message.size() + 1);
    result += char(0);
    result += message;
    return result;
}

uint8_t BytecodeBuilder::getVersion()
{
    if (FFlag::VornBytecodeCostModel.value)
        return VBC_VERSION_COST_MODEL;

    if (FFlag::VornEmitCallFeedback.value)
        return VBC_VERSION_CALL_FEEDBACK;

    if (FFlag::DebugVornUserDefinedClasses.value)
        return VBC_VERSION_CLASSES;

    return VBC_VERSION_BASE;
}

uint8_t BytecodeBuilder::getTypeEncodingVersion()
{
    return VBC_TYPE_VERSION_TARGET;
}

} // namespace Vorn
