/*
 * Feeds hand-written and compiled type blobs to loadBytecodeTypeInfo, then tests two consumers of
 * bytecode data: the split into basic blocks and the lookup of a register's type at an
 * instruction. A load fills typeInfo, which has an entry for each parameter and upvalue whatever
 * the blob holds, and loadedTypeInfo, which stays empty when the blob is rejected. The register
 * ranges must go through prepareRegTypeInfoLookups before getRegTag searches them. Tables of named
 * cases drive most tests, with the name put in the trace of a failure.
 */
#include "BytecodeFixture.h"

#include "Vorn/BytecodeAnalysis.h"
#include "Vorn/Compiler.h"

#include "lstate.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

using Range = std::tuple<int, int, int, int>; // type, reg, startpc, endpc

std::vector<Range> ranges(const BytecodeTypeInfo& info)
{
    std::vector<Range> result;
    for (const BytecodeRegTypeInfo& r : info.regTypes)
        result.emplace_back(r.type, r.reg, r.startpc, r.endpc);
    return result;
}

// Has the optional bit on top of the base type, so a loader that masks the bit off gives a
// different byte and fails the comparison.
constexpr uint8_t kOptString = VBT_STRING | VBT_OPTIONAL_BIT;

// One blob and what loading it must leave behind. numparams and nups come from the prototype, not
// the blob, and set how many VBT_ANY entries a rejected blob yields.
struct BlobCase
{
    const char* name;
    bool hasBlob;
    std::vector<uint8_t> blob;
    uint8_t numparams;
    uint8_t nups;
    std::vector<uint8_t> args;
    std::vector<uint8_t> upvals;
    std::vector<Range> ranges;
    bool loaded; // loadedTypeInfo holds what was read
};

// A blob starts with three varints: the size of the function type, the number of upvalues and the
// number of ranges. The function type, one byte per upvalue and the ranges follow. A range is
// type, register, start and length, so {VBT_TABLE, 3, 1, 4} loads as 1 to 5. In the varint case,
// 0x80 0x01 is 128 and 0x81 0x02 is 1 + 2 * 128 = 257. In the largest-index case the start is
// already 0x7fffffff, and a length of 1 passes it.
const std::vector<BlobCase> kBlobCases = {
    {"no blob", false, {}, 2, 1, {VBT_ANY, VBT_ANY}, {VBT_ANY}, {}, false},
    {"parameters, optional bit kept", true, {4, 0, 0, VBT_FUNCTION, 2, VBT_NUMBER, kOptString}, 2, 0, {VBT_NUMBER, kOptString}, {}, {}, true},
    {"no function type but upvalues and a range", true, {0, 2, 1, VBT_NUMBER, kOptString, VBT_TABLE, 3, 1, 4}, 1, 2, {}, {VBT_NUMBER, kOptString},
        {{VBT_TABLE, 3, 1, 5}}, true},
    {"multi-byte varints", true, {0, 0, 1, VBT_NUMBER, 5, 0x80, 0x01, 0x81, 0x02}, 0, 0, {}, {}, {{VBT_NUMBER, 5, 128, 128 + 257}}, true},
    // Blobs that cannot be trusted give what a function without one gets.
    {"range cut short", true, {0, 0, 1, VBT_NUMBER, 5, 0x80}, 1, 0, {VBT_ANY}, {}, {}, false},
    {"upvalue bytes missing", true, {0, 3, 0, VBT_NUMBER}, 0, 3, {}, {VBT_ANY, VBT_ANY, VBT_ANY}, {}, false},
    {"function type shorter than the parameters", true, {3, 0, 0, VBT_FUNCTION, 2, VBT_NUMBER}, 2, 0, {VBT_ANY, VBT_ANY}, {}, {}, false},
    {"range count larger than the blob", true, {0, 0, 0x7f, VBT_NUMBER, 1, 0, 1}, 0, 0, {}, {}, {}, false},
    {"range end past the largest index", true, {0, 0, 1, VBT_NUMBER, 0, 0xff, 0xff, 0xff, 0xff, 0x07, 0x01}, 0, 0, {}, {}, {}, false},
    {"varint wider than 32 bits", true, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0}, 1, 0, {VBT_ANY}, {}, {}, false},
    {"empty", true, {}, 1, 1, {VBT_ANY}, {VBT_ANY}, {}, false},
};

TEST(BytecodeTypeInfo, LoadsBlobs)
{
    for (const BlobCase& c : kBlobCases)
    {
        SCOPED_TRACE(c.name);
        ProtoFixture fixture;
        fixture.typeinfo = c.blob;
        IrFunction function;
        function.proto = fixture.get();
        function.proto->numparams = c.numparams;
        function.proto->nups = c.nups;
        // The data pointer of an empty vector may be null, which would look like having no blob at
        // all, so this case borrows some non-null address.
        if (c.hasBlob && c.blob.empty())
            function.proto->typeinfo = reinterpret_cast<uint8_t*>(&fixture); // present but zero bytes long

        loadBytecodeTypeInfo(function);

        EXPECT_EQ(function.typeInfo.argTypes, c.args);
        EXPECT_EQ(function.typeInfo.upvalTypes, c.upvals);
        EXPECT_EQ(ranges(function.typeInfo), c.ranges);

        // A rejected blob still fills typeInfo with VBT_ANY, but loadedTypeInfo must then equal a
        // default-constructed object.
        BytecodeTypeInfo none;
        const BytecodeTypeInfo& expectedLoaded = c.loaded ? function.typeInfo : none;
        EXPECT_EQ(function.loadedTypeInfo.argTypes, expectedLoaded.argTypes);
        EXPECT_EQ(function.loadedTypeInfo.upvalTypes, expectedLoaded.upvalTypes);
        EXPECT_EQ(ranges(function.loadedTypeInfo), ranges(expectedLoaded));
    }
}

TEST(BytecodeTypeInfo, NoPrototypeLoadsNothing)
{
    IrFunction function;
    loadBytecodeTypeInfo(function);
    EXPECT_TRUE(function.typeInfo.argTypes.empty());
    EXPECT_TRUE(function.typeInfo.upvalTypes.empty());
}

TEST(BytecodeTypeInfo, ReadsTheCompilersBlobThroughTheLoader)
{
    CompileOptions options;
    options.typeInfoLevel = 1;
    std::string blob = compile("local function f(a: number, b: string?, c) local t: {number} = {} return t, a, b, c end return f", options);

    lua_State* L = luaL_newstate();
    ASSERT_EQ(vorn_load(L, "=types", blob.data(), blob.size(), 0), 0);
    // Loading leaves the main function's closure on top of the stack; f is its single nested
    // prototype.
    Proto* main = clvalue(L->top - 1)->l.p;
    ASSERT_EQ(main->sizep, 1);

    IrFunction function;
    function.proto = main->p[0];
    loadBytecodeTypeInfo(function);

    // The parameter c has no annotation and still takes a slot, as VBT_ANY.
    EXPECT_EQ(function.typeInfo.argTypes, (std::vector<uint8_t>{VBT_NUMBER, kOptString, VBT_ANY}));
    ASSERT_EQ(function.typeInfo.regTypes.size(), 1u);
    EXPECT_EQ(function.typeInfo.regTypes[0].type, VBT_TABLE);
    // Parameters a, b and c occupy registers 0 to 2, so the local t lands in 3.
    EXPECT_EQ(function.typeInfo.regTypes[0].reg, 3);
    // The exact bounds depend on the code the compiler emits, so the test asks just for a range
    // that isn't empty.
    EXPECT_LT(function.typeInfo.regTypes[0].startpc, function.typeInfo.regTypes[0].endpc);
    EXPECT_EQ(function.loadedTypeInfo.argTypes, function.typeInfo.argTypes);

    // Closing the state frees the prototype that function.proto points to, so the expectations
    // come first.
    lua_close(L);
}

// Bytecode and the blocks it must split into. Each pair is a first and a last instruction, both
// inclusive.
struct BlockCase
{
    const char* name;
    std::vector<uint32_t> code;
    std::vector<int> targets; // the builder's scan marks these
    std::vector<std::pair<int, int>> blocks;
};

const uint32_t kNil = insnABC(VOP_LOADNIL, 0, 0, 0);
const uint32_t kReturn = insnABC(VOP_RETURN, 0, 1, 0);

// A jump lands at its own index + 1 + D: the JUMP at 3 with D = 3 goes to 7. Instruction 4 starts
// a block because a jump precedes it, though it isn't a target; a return has no such effect. A
// block that ends in a two-word instruction finishes at the first word, hence {1, 1} and then {3,
// 3}.
const std::vector<BlockCase> kBlockCases = {
    {"a jump ends its block and its target starts one", {kNil, kNil, kNil, insnAD(VOP_JUMP, 0, 3), kNil, kNil, kNil, kNil, kNil, kReturn}, {0, 7},
        {{0, 3}, {4, 6}, {7, 9}}},
    {"a jump followed by its target", {kNil, insnAD(VOP_JUMPIF, 0, 0), kNil, kReturn}, {0, 2}, {{0, 1}, {2, 3}}},
    {"a fast call's skip does not end a block",
        {insnABC(VOP_FASTCALL1, VBF_MATH_ABS, 1, 1), insnABC(VOP_MOVE, 2, 1, 0), insnABC(VOP_CALL, 1, 2, 2), kReturn}, {0}, {{0, 3}}},
    {"code after a return stays in its block", {kNil, kReturn, kNil, kReturn}, {0}, {{0, 3}}},
    {"a return before a jump target", {kNil, kReturn, kNil, kReturn}, {0, 2}, {{0, 1}, {2, 3}}},
    {"a two-word instruction ends the block before a target", {insnAD(VOP_JUMPIFNOT, 0, 2), insnAD(VOP_GETIMPORT, 1, 0), 0x40100000, kReturn}, {0, 3},
        {{0, 0}, {1, 1}, {3, 3}}},
};

TEST(BytecodeBlocks, PartitionsAtJumpsTargetsAndReturns)
{
    for (const BlockCase& c : kBlockCases)
    {
        SCOPED_TRACE(c.name);
        ProtoFixture fixture;
        fixture.code = c.code;
        IrFunction function;
        function.proto = fixture.get();

        buildBytecodeBlocks(function, jumpTargetsAt(c.code.size(), c.targets));

        std::vector<std::pair<int, int>> blocks;
        for (const BytecodeBlock& block : function.bcBlocks)
            blocks.emplace_back(block.startpc, block.finishpc);
        EXPECT_EQ(blocks, c.blocks);
    }
}

struct RegTagCase
{
    const char* name;
    uint8_t reg;
    int pc;
    uint8_t expected;
    bool stored; // regTags[reg] takes the range's type
};

TEST(BytecodeTypeInfo, RegisterTypeAtAnInstruction)
{
    BytecodeTypeInfo info;
    // in no order, as a blob may give them
    info.regTypes = {{VBT_STRING, 2, 0, 10}, {VBT_ANY, 1, 5, 8}, {VBT_BOOLEAN, 3, 4, 4}, {VBT_TABLE, 2, 3, 6}, {VBT_NUMBER, 1, 2, 5}};
    // Sorts by register and then by end, and builds the index that getRegTag needs. Register 2
    // shows that the end decides: the range 3 to 6 comes before 0 to 10.
    prepareRegTypeInfoLookups(info);

    EXPECT_EQ(ranges(info),
        (std::vector<Range>{{VBT_NUMBER, 1, 2, 5}, {VBT_ANY, 1, 5, 8}, {VBT_TABLE, 2, 3, 6}, {VBT_STRING, 2, 0, 10}, {VBT_BOOLEAN, 3, 4, 4}}));
    // Entry r is the position of the first range whose register is at least r, so register r owns
    // entries [r] up to [r + 1]. Register 2 owns positions 2 and 3. The 257th entry gives register
    // 255 an upper bound too.
    ASSERT_EQ(info.regTypeStarts.size(), 257u);
    EXPECT_EQ(info.regTypeStarts[0], 0u);
    EXPECT_EQ(info.regTypeStarts[1], 0u);
    EXPECT_EQ(info.regTypeStarts[2], 2u);
    EXPECT_EQ(info.regTypeStarts[3], 4u);
    EXPECT_EQ(info.regTypeStarts[4], 5u);
    EXPECT_EQ(info.regTypeStarts[256], 5u);

    // Ends are exclusive: the range 5 to 8 no longer covers 8, and 4 to 4 covers nothing. A
    // covering VBT_ANY range leaves the tag as it was.
    const RegTagCase cases[] = {
        {"a register without ranges", 0, 3, VBT_FUNCTION, false},
        {"before every range", 1, 1, VBT_FUNCTION, false},
        {"inside a typed range", 1, 3, VBT_NUMBER, true},
        {"inside an untyped range", 1, 6, VBT_FUNCTION, false},
        {"past the last end", 1, 8, VBT_FUNCTION, false},
        {"two covering ranges: the smaller end wins", 2, 4, VBT_TABLE, true},
        {"only the wider range covers", 2, 7, VBT_STRING, true},
        {"a range of length zero covers nothing", 3, 4, VBT_FUNCTION, false},
        {"the last register", 255, 0, VBT_FUNCTION, false},
    };

    for (const RegTagCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 256> regTags;
        // No range here has this type, so an unwanted store would show up.
        regTags.fill(VBT_FUNCTION);

        EXPECT_EQ(getRegTag(regTags, info, c.reg, c.pc), c.expected);
        EXPECT_EQ(regTags[c.reg], c.stored ? c.expected : uint8_t(VBT_FUNCTION));
    }
}

} // namespace
