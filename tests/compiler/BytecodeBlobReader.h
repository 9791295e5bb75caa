#pragma once

// Blob decoding for the tests: the shared reader, strict about trailing bytes, and the checks
// that every blob the builder writes must pass. What the writer produces is pinned by the
// golden bytes and listings of the tests themselves.

#include "Vorn/BytecodeOps.h"
#include "Vorn/BytecodeReader.h"
#include "Vorn/Common.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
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

// Blob bytes written out by hand.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string result;
    for (int v : values)
        result += char(uint8_t(v));
    return result;
}

using Blob = BytecodeBlob;
using Function = BlobFunction;
using Constant = BlobConstant;

// Decoded records point into the blob, and tests keep them past the builder that wrote it:
// every blob read here stays alive until the tests end.
inline const std::string& keepAlive(const std::string& data)
{
    static std::deque<std::string> kept;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    return kept.emplace_back(data);
}

// Decodes a blob into records that point into `data`, which has to outlive them; throws
// std::runtime_error when it is malformed or has trailing bytes.
inline Blob readInPlace(std::string_view data)
{
    Blob blob;
    if (std::optional<BlobError> error = readBlob(data, blob))
        throw std::runtime_error(std::string(error->message) + " at byte " + std::to_string(error->offset));

    for (const Function& f : blob.functions)
        if (!f.trailing.empty())
            throw std::runtime_error("record size does not match the record");
    if (!blob.trailing.empty())
        throw std::runtime_error("trailing bytes after the main function id");

    return blob;
}

// Decodes a copy of the blob that lasts as long as the tests.
inline Blob read(const std::string& data)
{
    return readInPlace(keepAlive(data));
}

inline uint64_t numberBits(const Constant& k)
{
    uint64_t bits;
    memcpy(&bits, &k.number, sizeof(bits));
    return bits;
}

inline bool isStringConstant(const Function& f, uint32_t k)
{
    return k < f.constants.size() && f.constants[k].tag == VCONST_STRING;
}

// The constant tags that an operand of this role accepts; empty for any.
inline std::vector<uint8_t> acceptedTags(OpRole role)
{
    switch (role)
    {
    case OpRole::StringConstant:
    case OpRole::MemberName:
        return {VCONST_STRING};
    case OpRole::NumberConstant:
        return {VCONST_NUMBER};
    case OpRole::ImportConstant:
        return {VCONST_IMPORT};
    case OpRole::TableConstant:
        return {VCONST_TABLE, VCONST_TABLE_WITH_CONSTANTS};
    case OpRole::ClosureConstant:
        return {VCONST_CLOSURE};
    default:
        return {};
    }
}

inline void checkConstants(const Function& f)
{
    for (const Constant& k : f.constants)
    {
        if (k.tag == VCONST_IMPORT)
        {
            uint32_t count = k.import >> 30;
            EXPECT_TRUE(count >= 1 && count <= 3);
            for (uint32_t part = 0; part < count; ++part)
            {
                EXPECT_TRUE(isStringConstant(f, (k.import >> (20 - 10 * part)) & 1023));
            }
        }
        if (k.tag == VCONST_TABLE || k.tag == VCONST_TABLE_WITH_CONSTANTS)
            for (size_t i = 0; i < k.keys.size(); ++i)
            {
                EXPECT_TRUE(isStringConstant(f, k.keys[i]));
                if (k.tag == VCONST_TABLE_WITH_CONSTANTS)
                {
                    EXPECT_GE(k.values[i], -1);
                }
            }
    }
}

// Every instruction lies inside the code, jumps land on the start of an instruction, and
// constant and child operands name what their role asks for.
inline void checkCode(const Function& f)
{
    const BlobWords& code = f.code;

    std::vector<bool> starts(code.size() + 1);
    size_t pc = 0;
    while (pc < code.size())
    {
        starts[pc] = true;
        pc += getOpLength(VornOpcode(INSN_OP(code[pc])));
    }
    ASSERT_EQ(pc, code.size()) << "the code walk ends at the code size";

    for (size_t i = 0; i < code.size(); i += getOpLength(VornOpcode(INSN_OP(code[i]))))
    {
        uint32_t insn = code[i];
        const OpInfo& info = getOpInfo(uint8_t(INSN_OP(insn)));
        uint32_t aux = info.length == 2 ? code[i + 1] : 0;

        int target = getJumpTarget(insn, uint32_t(i));
        if (info.jump != OpJump::None && target != -1)
        {
            EXPECT_TRUE(target >= 0 && size_t(target) < code.size() && starts[target]) << "jump at " << i << " to " << target;
        }

        for (int o = 0; o < info.operandCount; ++o)
        {
            const OpOperand& operand = info.operands[o];
            uint32_t value = uint32_t(getOperandValue(operand.field, insn, aux));

            if (operand.role == OpRole::Child)
            {
                EXPECT_LT(value, f.children.size()) << "child operand at " << i;
            }

            if (!isConstantRole(operand.role))
                continue;

            ASSERT_LT(value, f.constants.size()) << "constant operand at " << i;
            std::vector<uint8_t> tags = acceptedTags(operand.role);
            uint8_t tag = f.constants[value].tag;
            EXPECT_TRUE(tags.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end())
                << "constant K" << value << " of the instruction at " << i << " has tag " << int(tag);
        }
    }
}

// Checks what every blob the builder writes must satisfy, beyond what the reader refuses.
inline void checkStructure(const Blob& blob)
{
    EXPECT_EQ(blob.typesVersion, 3);
    ASSERT_FALSE(blob.functions.empty());
    EXPECT_EQ(blob.mainFunction, blob.functions.size() - 1) << "the main function comes last";

    for (const BlobUserdataType& type : blob.userdataTypes)
    {
        EXPECT_TRUE(type.index >= 1 && type.index <= 32);
    }

    for (size_t fid = 0; fid < blob.functions.size(); ++fid)
    {
        SCOPED_TRACE("function " + std::to_string(fid));
        const Function& f = blob.functions[fid];

        checkConstants(f);
        checkCode(f);

        for (const BlobLocal& l : f.locals)
        {
            EXPECT_TRUE(l.startpc <= l.endpc && l.endpc <= f.code.size());
        }

        for (const BlobCallSite& site : f.callSites)
        {
            EXPECT_EQ(site.kind, VFT_CALL);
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
