#pragma once

// A reader of bytecode blobs written on its own from the format, so that tests check the
// builder's output against the format rather than against the builder's own helpers.

#include "Vorn/Common.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Vorn::BlobReader
{

// Instruction words built by hand rather than through the builder.
inline uint32_t wordABC(int op, int a, int b, int c)
{
    return uint32_t(op) | (uint32_t(a) << 8) | (uint32_t(b) << 16) | (uint32_t(c) << 24);
}

inline uint32_t wordAD(int op, int a, int d)
{
    return uint32_t(op) | (uint32_t(a) << 8) | (uint32_t(uint16_t(d)) << 16);
}

inline uint32_t wordE(int op, int e)
{
    return uint32_t(op) | (uint32_t(e) << 8);
}

struct Constant
{
    uint8_t tag = 0;
    std::string raw; // the tag byte and the payload as written

    bool boolean = false;
    uint64_t bits = 0; // float64 bits of a number; import id
    bool negative = false;
    uint64_t magnitude = 0;
    uint32_t id = 0; // string id, function id, class name constant
    float vector[4] = {};
    std::vector<uint32_t> keys; // table keys; class properties
    std::vector<int32_t> values; // table values; class methods (as indices)
};

struct Local
{
    uint32_t name, startpc, endpc;
    uint8_t reg;
};

struct TypedLocal
{
    uint8_t type, reg;
    uint32_t startpc, length;
};

struct Function
{
    std::string raw; // the whole record

    uint8_t maxstacksize = 0, numparams = 0, numupvalues = 0, isvararg = 0, flags = 0;

    bool hasTypeInfo = false;
    std::string signature;
    std::vector<uint8_t> upvalueTypes;
    std::vector<TypedLocal> typedLocals;

    std::vector<uint32_t> code;
    std::vector<Constant> constants;
    std::vector<uint32_t> children;
    int64_t linedefined = 0;
    uint32_t debugname = 0;

    bool hasLines = false;
    uint8_t lineGapLog2 = 0;
    std::vector<uint8_t> lineOffsetBytes;
    std::vector<int32_t> baselineDeltas;
    std::vector<int> lines; // decoded, one per word

    bool hasDebugInfo = false;
    std::vector<Local> locals;
    std::vector<uint32_t> upvalueNames;

    std::vector<std::pair<uint8_t, uint32_t>> callSites;

    bool hasCost = false;
    uint64_t cost = 0;
};

struct Blob
{
    uint8_t version = 0;
    uint8_t typesVersion = 0;
    std::vector<std::string> strings; // string id i + 1 at index i
    std::vector<std::pair<uint8_t, uint32_t>> userdataTypes;
    std::vector<Function> functions;
    uint32_t mainFunction = 0;
};

class Cursor
{
public:
    explicit Cursor(const std::string& data)
        : data(data)
    {
    }

    uint8_t byte()
    {
        need(1);
        return uint8_t(data[pos++]);
    }

    uint32_t u32()
    {
        uint32_t result = 0;
        for (int i = 0; i < 4; ++i)
            result |= uint32_t(byte()) << (8 * i);
        return result;
    }

    uint64_t u64()
    {
        uint64_t lo = u32();
        return lo | (uint64_t(u32()) << 32);
    }

    uint64_t varint()
    {
        uint64_t result = 0;
        for (int shift = 0; shift < 70; shift += 7)
        {
            uint8_t b = byte();
            result |= uint64_t(b & 127) << shift;
            if (!(b & 128))
                return result;
        }
        throw std::runtime_error("varint longer than ten bytes");
    }

    uint32_t varint32()
    {
        uint64_t value = varint();
        if (value > 0xffffffffu)
            throw std::runtime_error("varint does not fit 32 bits");
        return uint32_t(value);
    }

    std::string bytes(size_t count)
    {
        need(count);
        std::string result = data.substr(pos, count);
        pos += count;
        return result;
    }

    size_t position() const
    {
        return pos;
    }

    std::string since(size_t start) const
    {
        return data.substr(start, pos - start);
    }

    bool atEnd() const
    {
        return pos == data.size();
    }

private:
    const std::string& data;
    size_t pos = 0;

    void need(size_t count)
    {
        if (data.size() - pos < count)
            throw std::runtime_error("blob ends early");
    }
};

inline void readConstant(Cursor& in, Constant& k)
{
    size_t start = in.position();
    k.tag = in.byte();

    switch (k.tag)
    {
    case 0:
        break;
    case 1:
        k.boolean = in.byte() != 0;
        break;
    case 2:
        k.bits = in.u64();
        break;
    case 3:
    case 6:
        k.id = in.varint32();
        break;
    case 4:
        k.bits = in.u32();
        break;
    case 5:
    case 8:
    {
        uint32_t count = in.varint32();
        for (uint32_t i = 0; i < count; ++i)
        {
            k.keys.push_back(in.varint32());
            if (k.tag == 8)
                k.values.push_back(int32_t(in.u32()));
        }
        break;
    }
    case 7:
        for (float& component : k.vector)
        {
            uint32_t bits = in.u32();
            memcpy(&component, &bits, 4);
        }
        break;
    case 9:
        k.negative = in.byte() != 0;
        k.magnitude = in.varint();
        break;
    case 10:
    {
        k.id = in.varint32();
        uint32_t props = in.varint32();
        uint32_t methods = in.varint32();
        for (uint32_t i = 0; i < props; ++i)
            k.keys.push_back(in.varint32());
        for (uint32_t i = 0; i < methods; ++i)
            k.values.push_back(int32_t(in.varint32()));
        break;
    }
    default:
        throw std::runtime_error("unknown constant tag");
    }

    k.raw = in.since(start);
}

inline void readLineInfo(Cursor& in, Function& f)
{
    f.lineGapLog2 = in.byte();
    if (f.lineGapLog2 > 24)
        throw std::runtime_error("line gap too large");

    size_t w = f.code.size();
    std::vector<int> offsets(w);
    uint8_t last = 0;
    for (size_t i = 0; i < w; ++i)
    {
        uint8_t delta = in.byte();
        f.lineOffsetBytes.push_back(delta);
        last = uint8_t(last + delta);
        offsets[i] = last;
    }

    size_t blocks = w == 0 ? 0 : ((w - 1) >> f.lineGapLog2) + 1;
    std::vector<int> baselines;
    int line = 0;
    for (size_t i = 0; i < blocks; ++i)
    {
        int32_t delta = int32_t(in.u32());
        f.baselineDeltas.push_back(delta);
        line = int(uint32_t(line) + uint32_t(delta));
        baselines.push_back(line);
    }

    for (size_t i = 0; i < w; ++i)
        f.lines.push_back(baselines[i >> f.lineGapLog2] + offsets[i]);
}

inline void readFunctionBody(Cursor& in, Function& f, uint8_t version)
{
    f.maxstacksize = in.byte();
    f.numparams = in.byte();
    f.numupvalues = in.byte();
    f.isvararg = in.byte();
    f.flags = in.byte();

    uint32_t typeSize = in.varint32();
    if (typeSize)
    {
        f.hasTypeInfo = true;
        std::string block = in.bytes(typeSize);
        Cursor t(block);
        uint32_t sigLength = t.varint32();
        uint32_t upvals = t.varint32();
        uint32_t locals = t.varint32();
        f.signature = t.bytes(sigLength);
        for (uint32_t i = 0; i < upvals; ++i)
            f.upvalueTypes.push_back(t.byte());
        for (uint32_t i = 0; i < locals; ++i)
        {
            TypedLocal l;
            l.type = t.byte();
            l.reg = t.byte();
            l.startpc = t.varint32();
            l.length = t.varint32();
            f.typedLocals.push_back(l);
        }
        if (!t.atEnd())
            throw std::runtime_error("type info block has trailing bytes");
    }

    uint32_t codeSize = in.varint32();
    for (uint32_t i = 0; i < codeSize; ++i)
        f.code.push_back(in.u32());

    uint32_t constantCount = in.varint32();
    f.constants.resize(constantCount);
    for (Constant& k : f.constants)
        readConstant(in, k);

    uint32_t childCount = in.varint32();
    for (uint32_t i = 0; i < childCount; ++i)
        f.children.push_back(in.varint32());

    f.linedefined = int64_t(in.varint());
    f.debugname = in.varint32();

    f.hasLines = in.byte() != 0;
    if (f.hasLines)
        readLineInfo(in, f);

    f.hasDebugInfo = in.byte() != 0;
    if (f.hasDebugInfo)
    {
        uint32_t locals = in.varint32();
        for (uint32_t i = 0; i < locals; ++i)
        {
            Local l;
            l.name = in.varint32();
            l.startpc = in.varint32();
            l.endpc = in.varint32();
            l.reg = in.byte();
            f.locals.push_back(l);
        }
        uint32_t upvals = in.varint32();
        for (uint32_t i = 0; i < upvals; ++i)
            f.upvalueNames.push_back(in.varint32());
    }

    if (version >= 11)
    {
        uint32_t sites = in.varint32();
        for (uint32_t i = 0; i < sites; ++i)
        {
            uint8_t kind = in.byte();
            f.callSites.emplace_back(kind, in.varint32());
        }
    }

    if (version >= 12 && (f.flags & 8))
    {
        f.hasCost = true;
        f.cost = in.varint();
    }
}

// Decodes a blob; throws std::runtime_error when it is malformed or has trailing bytes.
inline Blob read(const std::string& data)
{
    Blob blob;
    Cursor in(data);

    blob.version = in.byte();
    if (blob.version < 9 || blob.version > 12)
        throw std::runtime_error("unexpected version");
    blob.typesVersion = in.byte();

    uint32_t stringCount = in.varint32();
    for (uint32_t i = 0; i < stringCount; ++i)
        blob.strings.push_back(in.bytes(in.varint32()));

    while (uint8_t index = in.byte())
        blob.userdataTypes.emplace_back(index, in.varint32());

    uint32_t functionCount = in.varint32();
    for (uint32_t i = 0; i < functionCount; ++i)
    {
        Function f;
        size_t recordSize = blob.version >= 12 ? in.varint32() : 0;
        size_t start = in.position();

        readFunctionBody(in, f, blob.version);

        f.raw = in.since(start);
        if (blob.version >= 12 && f.raw.size() != recordSize)
            throw std::runtime_error("record size does not match the record");

        blob.functions.push_back(std::move(f));
    }

    blob.mainFunction = in.varint32();

    if (!in.atEnd())
        throw std::runtime_error("trailing bytes after the main function id");

    return blob;
}

inline bool isTwoWord(uint8_t op)
{
    static const uint8_t twoWord[] = {7, 8, 12, 15, 16, 20, 27, 28, 29, 30, 31, 32, 53, 55, 58, 60, 66, 74, 75, 77, 78, 79, 80, 83, 84, 85, 86,
        87, 88};
    for (uint8_t o : twoWord)
        if (o == op)
            return true;
    return false;
}

// Where control may go from the instruction at pc, or -1.
inline int64_t targetOf(const uint32_t* code, int64_t pc)
{
    uint32_t insn = code[pc];
    uint8_t op = uint8_t(insn);
    int64_t d = int16_t(insn >> 16);
    int64_t c = insn >> 24;

    bool loopOrCompare = (op >= 56 && op <= 59) || op == 61 || op == 76 || (op >= 77 && op <= 80) || op == 88;
    if ((op >= 23 && op <= 32) || loopOrCompare)
        return pc + d + 1;
    if (op == 60 || op == 68 || op == 73 || op == 74 || op == 75)
        return pc + c + 2;
    if (op == 3 && c != 0)
        return pc + c + 1;
    if (op == 67)
        return pc + (int32_t(insn) >> 8) + 1;
    return -1;
}

inline bool isStringConstant(const Function& f, uint32_t k)
{
    return k < f.constants.size() && f.constants[k].tag == 3;
}

// Checks what every blob the builder writes must satisfy.
inline void checkStructure(const Blob& blob)
{
    EXPECT_EQ(blob.typesVersion, 3);
    ASSERT_FALSE(blob.functions.empty());
    EXPECT_EQ(blob.mainFunction, blob.functions.size() - 1) << "the main function comes last";

    for (auto& [index, name] : blob.userdataTypes)
    {
        EXPECT_TRUE(index >= 1 && index <= 32);
        EXPECT_TRUE(name >= 1 && name <= blob.strings.size());
    }

    for (size_t fid = 0; fid < blob.functions.size(); ++fid)
    {
        SCOPED_TRACE("function " + std::to_string(fid));
        const Function& f = blob.functions[fid];
        const std::vector<uint32_t>& code = f.code;

        for (uint32_t child : f.children)
        {
            EXPECT_LT(child, fid) << "children are written before their parent";
        }

        EXPECT_LE(f.debugname, blob.strings.size());

        for (const Constant& k : f.constants)
        {
            if (k.tag == 3)
            {
                EXPECT_TRUE(k.id >= 1 && k.id <= blob.strings.size());
            }
            if (k.tag == 6)
            {
                EXPECT_LT(k.id, blob.functions.size());
            }
            if (k.tag == 4)
            {
                uint32_t count = uint32_t(k.bits >> 30);
                EXPECT_TRUE(count >= 1 && count <= 3);
                for (uint32_t part = 0; part < count; ++part)
                {
                    EXPECT_TRUE(isStringConstant(f, uint32_t(k.bits >> (20 - 10 * part)) & 1023));
                }
            }
            if (k.tag == 5 || k.tag == 8)
                for (size_t i = 0; i < k.keys.size(); ++i)
                {
                    EXPECT_TRUE(isStringConstant(f, k.keys[i]));
                    if (k.tag == 8)
                    {
                        EXPECT_TRUE(k.values[i] == -1 || uint32_t(k.values[i]) < f.constants.size());
                    }
                }
        }

        std::vector<bool> starts(code.size() + 1);
        size_t pc = 0;
        while (pc < code.size())
        {
            starts[pc] = true;
            pc += isTwoWord(uint8_t(code[pc])) ? 2 : 1;
        }
        EXPECT_EQ(pc, code.size()) << "the code walk ends at the code size";

        auto expectKind = [&](size_t at, uint32_t k, std::initializer_list<uint8_t> tags) {
            ASSERT_LT(k, f.constants.size()) << "constant operand at " << at;
            bool ok = false;
            for (uint8_t tag : tags)
                ok |= f.constants[k].tag == tag;
            EXPECT_TRUE(ok) << "constant K" << k << " of the instruction at " << at << " has tag " << int(f.constants[k].tag);
        };

        for (size_t i = 0; i < code.size(); i += isTwoWord(uint8_t(code[i])) ? 2 : 1)
        {
            if (i + 1 >= code.size() && isTwoWord(uint8_t(code[i])))
                break;

            uint32_t insn = code[i];
            uint8_t op = uint8_t(insn);
            uint32_t aux = isTwoWord(op) ? code[i + 1] : 0;
            uint32_t d = uint16_t(insn >> 16);

            int64_t target = targetOf(code.data(), int64_t(i));
            if (target != -1)
            {
                EXPECT_TRUE(target >= 0 && size_t(target) < code.size() && starts[target]) << "jump at " << i << " to " << target;
            }

            switch (op)
            {
            case 5: // LOADK
                expectKind(i, d, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
                break;
            case 66: // LOADKX
                expectKind(i, aux, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
                break;
            case 7: case 8: case 15: case 16: case 20: case 86: case 80:
                expectKind(i, op == 80 ? aux & 0xffffff : aux, {3});
                break;
            case 12:
                expectKind(i, d, {4});
                break;
            case 54:
                expectKind(i, d, {5, 8});
                break;
            case 64:
                expectKind(i, d, {6});
                break;
            case 79:
                expectKind(i, aux & 0xffffff, {2});
                break;
            case 19:
                EXPECT_LT(d, f.children.size());
                break;
            default:
                break;
            }
        }

        if (f.hasLines)
        {
            EXPECT_EQ(f.lines.size(), code.size());
        }

        for (const Local& l : f.locals)
        {
            EXPECT_TRUE(l.startpc <= l.endpc && l.endpc <= code.size());
        }

        for (auto& [kind, at] : f.callSites)
        {
            EXPECT_EQ(kind, 0);
            EXPECT_LT(at, code.size());
        }
    }
}

// Reads a blob and checks its structure.
inline Blob readChecked(const std::string& data)
{
    Blob blob = read(data);
    checkStructure(blob);
    return blob;
}

} // namespace Vorn::BlobReader
