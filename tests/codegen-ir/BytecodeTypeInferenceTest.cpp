/*
 * Runs small bytecode sequences through analyzeBytecodeTypes and compares the types inferred for
 * chosen instructions with a table. Each row of kCases supplies code, constants and starting type
 * information; the test turns it into a prototype and an IrFunction, builds the blocks, runs the
 * analysis, then checks the instruction types, the host hooks called and the refined type
 * information. The hooks are plain functions that log to the shared hookCalls vector, which is why
 * it is cleared before a row runs. A second test calls applyBuiltinCall directly to see which
 * fields a builtin's signature writes.
 */
#include "BytecodeFixture.h"

#include "Vorn/BytecodeAnalysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

// The hooks record every call and answer with kHookType.
constexpr uint8_t kHookType = VBT_BUFFER;
// Shows up as 64 in the logged hook calls, where types are printed as numbers.
constexpr uint8_t kUdata = VBT_TAGGED_USERDATA_BASE;
constexpr uint8_t A = VBT_ANY;
std::vector<std::string> hookCalls;

// Indexed by the HostMetamethod value, so the order here has to match that enum.
const char* const kMetamethodNames[] = {"Add", "Sub", "Mul", "Div", "Idiv", "Mod", "Pow", "Unm"};

// The name is rebuilt from pointer and length, so the log does not depend on a terminator.
uint8_t vectorField(const char* member, size_t length)
{
    hookCalls.push_back("vectorField " + std::string(member, length));
    return kHookType;
}

// Answers number rather than kHookType, so a method's result can be told from a field's. In the
// Dot row this type waits from the NAMECALL at pc 0 to the CALL at pc 2, which uses it up: the
// CALL at pc 3 reports any, but register 1 stays a number, as the move at pc 4 shows.
uint8_t vectorNamecall(const char* member, size_t length)
{
    hookCalls.push_back("vectorNamecall " + std::string(member, length));
    return VBT_NUMBER;
}

uint8_t userdataField(uint8_t type, const char* member, size_t length)
{
    hookCalls.push_back("userdataField " + std::to_string(type) + " " + std::string(member, length));
    return kHookType;
}

// The types arrive in operand order: a number constant minus userdata logs "2 64 Sub", and
// userdata times number logs "64 2 Mul". Negation has one operand and logs 15 in second place.
uint8_t userdataMetamethod(uint8_t lhs, uint8_t rhs, HostMetamethod method)
{
    hookCalls.push_back("userdataMetamethod " + std::to_string(lhs) + " " + std::to_string(rhs) + " " + kMetamethodNames[int(method)]);
    return kHookType;
}

// Its string answer becomes the result of the CALLFB at pc 3. The object's own type goes to
// register 2, one above the NAMECALLUDATA target, where the move at pc 2 reads it.
uint8_t userdataNamecall(uint8_t type, const char* member, size_t length)
{
    hookCalls.push_back("userdataNamecall " + std::to_string(type) + " " + std::string(member, length));
    return VBT_STRING;
}

HostIrHooks allHooks()
{
    HostIrHooks hooks;
    hooks.vectorFieldBytecodeType = vectorField;
    hooks.vectorNamecallBytecodeType = vectorNamecall;
    hooks.userdataFieldBytecodeType = userdataField;
    hooks.userdataMetamethodBytecodeType = userdataMetamethod;
    hooks.userdataNamecallBytecodeType = userdataNamecall;
    return hooks;
}

// With text set, the row gets a string constant and tag is not consulted; with null text, a
// constant of that tag with a zeroed value is made.
struct Constant
{
    int tag;
    const char* text = nullptr; // a string constant's bytes
};

// Expected types for the instruction at word index pc. Second words count too, so an instruction
// after a two-word one at 0 is at 2. Operands left out are expected to be any.
struct Types
{
    int pc;
    uint8_t result;
    uint8_t a = A;
    uint8_t b = A;
    uint8_t c = A;
};

// One row of the table: the input first, then what the analysis must give. Trailing members have
// defaults, so a row names them only as far as the last one it needs.
struct InferenceCase
{
    const char* name;
    // In fast call rows C places the CALL at pc + C + 1: the FASTCALL2 row has C = 3 and its CALL
    // at 4, the FASTCALL1 row has C = 1 and its CALL at 2. The result goes to the CALL's register
    // A.
    std::vector<uint32_t> code;
    std::vector<Constant> constants;
    // One type per parameter, for registers counted from 0; the length also becomes numparams.
    std::vector<uint8_t> args;
    // Instructions not listed here go unchecked.
    std::vector<Types> expected;
    std::vector<std::string> calls;
    bool withHooks = true;
    // Register types are reset at a block start. With starts 0 and 2, a LOADB at 0 makes register
    // 0 boolean for the move at 1, but the move at 2 sees the parameter's number again.
    std::vector<int> blockStarts = {0};
    // Each entry gives a type, a register and a span of instructions. {A, 1, 0, 6} covers register
    // 1 from pc 0 to 6, the length of that row's code.
    std::vector<BytecodeRegTypeInfo> ranges = {};
    // Indexed by upvalue number. A read beyond the end, such as upvalue 5 with two entries, gives
    // any.
    std::vector<uint8_t> upvals = {};
    // what typeInfo holds afterwards; empty: as before
    std::vector<uint8_t> argsAfter = {};
    // One type per range, in the order of ranges. A range that was any takes the type written to
    // its register, as LOADN does for register 3; one already typed as table stays a table.
    std::vector<uint8_t> rangeTypesAfter = {};
    // In the upvalue row, storing a boolean refines entry 1 from any, while entry 0 keeps its
    // optional bit even though reads of it report a plain number.
    std::vector<uint8_t> upvalsAfter = {};
};

uint32_t abc(VornOpcode op, int a, int b, int c)
{
    return insnABC(op, a, b, c);
}

// Mostly used as a probe: the expected operand type of a move tells what its source register held
// at that point.
uint32_t move(int to, int from)
{
    return insnABC(VOP_MOVE, to, from, 0);
}

const uint32_t kReturn = insnABC(VOP_RETURN, 0, 1, 0);

// Operands are written in A, B, C order, and a bare number after an instruction is its second
// word. In the first row these are the constant indices 0, 1 and 2, so the reads at pc 0, 2 and 4
// fetch x, Y and z from register 0, a vector. Calls list the hooks in the order they must run; an
// empty list means none may be called.
const std::vector<InferenceCase> kCases = {
    {"vector fields x, Y and z are numbers without a hook",
        {abc(VOP_GETTABLEKS, 1, 0, 0), 0, abc(VOP_GETTABLEKS, 2, 0, 0), 1, abc(VOP_GETTABLEKS, 3, 0, 0), 2, kReturn},
        {{LUA_TSTRING, "x"}, {LUA_TSTRING, "Y"}, {LUA_TSTRING, "z"}}, {VBT_VECTOR},
        {{0, VBT_NUMBER, VBT_VECTOR, VBT_STRING}, {2, VBT_NUMBER, VBT_VECTOR, VBT_STRING}, {4, VBT_NUMBER, VBT_VECTOR, VBT_STRING}}, {}},
    {"vector field w asks the field hook", {abc(VOP_GETTABLEKS, 1, 0, 0), 0, move(2, 1), kReturn}, {{LUA_TSTRING, "w"}}, {VBT_VECTOR},
        {{0, kHookType, VBT_VECTOR, VBT_STRING}, {2, kHookType, kHookType}}, {"vectorField w"}},
    {"vector field w without a hook is any", {abc(VOP_GETTABLEKS, 1, 0, 0), 0, move(2, 1), kReturn}, {{LUA_TSTRING, "w"}}, {VBT_VECTOR},
        {{0, A, VBT_VECTOR, VBT_STRING}, {2, A, A}}, {}, false},
    {"userdata field asks the userdata hook", {abc(VOP_GETTABLEKS, 1, 0, 0), 0, abc(VOP_GETUDATAKS, 2, 0, 0), 0x10000, kReturn},
        {{LUA_TSTRING, "size"}}, {kUdata}, {{0, kHookType, kUdata, VBT_STRING}, {2, kHookType, kUdata, VBT_STRING}},
        {"userdataField 64 size", "userdataField 64 size"}},
    {"a field of a table is any", {abc(VOP_GETTABLEKS, 1, 0, 0), 0, kReturn}, {{LUA_TSTRING, "x"}}, {VBT_TABLE}, {{0, A, VBT_TABLE, VBT_STRING}}, {}},
    {"vector plus vector, number times vector", {abc(VOP_ADD, 2, 0, 0), abc(VOP_MUL, 3, 1, 0), abc(VOP_DIV, 4, 0, 1), abc(VOP_SUB, 5, 0, 1), kReturn},
        {}, {VBT_VECTOR, VBT_NUMBER},
        {{0, VBT_VECTOR, VBT_VECTOR, VBT_VECTOR}, {1, VBT_VECTOR, VBT_NUMBER, VBT_VECTOR}, {2, VBT_VECTOR, VBT_VECTOR, VBT_NUMBER},
            {3, A, VBT_VECTOR, VBT_NUMBER}},
        {}, false},
    {"number times userdata leaves the host unasked, userdata times number asks it",
        {abc(VOP_MUL, 2, 0, 1), abc(VOP_MUL, 3, 1, 0), move(4, 2), move(5, 3), kReturn}, {}, {VBT_NUMBER, kUdata},
        {{0, A, VBT_NUMBER, kUdata}, {1, kHookType, kUdata, VBT_NUMBER}, {2, A, A}, {3, kHookType, kHookType}}, {"userdataMetamethod 64 2 Mul"}},
    {"constant operands",
        {abc(VOP_SUBK, 2, 0, 0), abc(VOP_SUBRK, 3, 0, 1), abc(VOP_MODK, 4, 0, 1), abc(VOP_POW, 5, 0, 0), abc(VOP_DIVRK, 6, 0, 0), kReturn},
        {{LUA_TNUMBER}, {LUA_TSTRING, "s"}}, {VBT_NUMBER, kUdata},
        {{0, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER}, {1, kHookType, VBT_NUMBER, kUdata}, {2, A, VBT_NUMBER, VBT_STRING},
            {3, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER}, {4, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER}},
        {"userdataMetamethod 2 64 Sub"}},
    {"negation", {abc(VOP_MINUS, 2, 0, 0), abc(VOP_MINUS, 3, 1, 0), abc(VOP_MINUS, 4, 2, 0), abc(VOP_MINUS, 5, 5, 0), kReturn}, {},
        {VBT_VECTOR, kUdata}, {{0, VBT_VECTOR, VBT_VECTOR}, {1, kHookType, kUdata}, {2, VBT_VECTOR, VBT_VECTOR}, {3, A, A}},
        {"userdataMetamethod 64 15 Unm"}},
    {"a vector method's type goes to the first call only, and refines its range",
        {abc(VOP_NAMECALL, 1, 0, 0), 0, abc(VOP_CALL, 1, 2, 2), abc(VOP_CALL, 1, 1, 2), move(3, 1), kReturn}, {{LUA_TSTRING, "Dot"}}, {VBT_VECTOR},
        {{0, VBT_FUNCTION, VBT_VECTOR, VBT_STRING}, {2, VBT_NUMBER}, {3, A}, {4, VBT_NUMBER, VBT_NUMBER}}, {"vectorNamecall Dot"}, true, {0},
        {{A, 1, 0, 6}}, {}, {}, {VBT_NUMBER}},
    {"a userdata method asks its hook; the object lands in A+1",
        {abc(VOP_NAMECALLUDATA, 1, 0, 0), 0x10000, move(3, 2), abc(VOP_CALLFB, 1, 2, 2), 0, kReturn}, {{LUA_TSTRING, "name"}}, {kUdata},
        {{0, VBT_FUNCTION, kUdata, VBT_STRING}, {2, kUdata, kUdata}, {3, VBT_STRING}}, {"userdataNamecall 64 name"}},
    {"a call without a pending type keeps the register's type", {abc(VOP_NEWCLOSURE, 1, 0, 0), abc(VOP_CALL, 1, 1, 2), move(2, 1), kReturn}, {}, {},
        {{0, VBT_FUNCTION}, {1, A}, {2, VBT_FUNCTION, VBT_FUNCTION}}, {}},
    {"each block starts from the parameter types, optional bit cleared", {abc(VOP_LOADB, 0, 1, 0), move(1, 0), move(2, 0), kReturn}, {},
        {VBT_NUMBER | VBT_OPTIONAL_BIT}, {{0, VBT_BOOLEAN}, {1, VBT_BOOLEAN, VBT_BOOLEAN}, {2, VBT_NUMBER, VBT_NUMBER}}, {}, true, {0, 2}},
    {"loads record their types where nothing was known",
        {abc(VOP_LOADB, 0, 1, 0), insnAD(VOP_LOADK, 1, 0), insnAD(VOP_LOADK, 2, 1), abc(VOP_LOADN, 3, 0, 0), move(4, 0), kReturn},
        {{LUA_TSTRING, "s"}, {LUA_TCLASS}}, {A, A, A},
        {{0, VBT_BOOLEAN}, {1, VBT_STRING, VBT_STRING}, {2, A, A}, {3, VBT_NUMBER}, {4, VBT_BOOLEAN, VBT_BOOLEAN}}, {}, true, {0},
        {{A, 3, 3, 4}, {VBT_TABLE, 4, 4, 5}}, {}, {VBT_BOOLEAN, VBT_STRING, A}, {VBT_NUMBER, VBT_TABLE}},
    {"upvalues", {abc(VOP_GETUPVAL, 0, 0, 0), abc(VOP_LOADB, 1, 0, 0), abc(VOP_SETUPVAL, 1, 1, 0), abc(VOP_GETUPVAL, 2, 5, 0), kReturn}, {}, {},
        {{0, VBT_NUMBER, VBT_NUMBER}, {2, A}, {3, A, A}}, {}, true, {0}, {}, {VBT_NUMBER | VBT_OPTIONAL_BIT, A}, {}, {},
        {VBT_NUMBER | VBT_OPTIONAL_BIT, VBT_BOOLEAN}},
    {"a table read by number into its own register keeps the range's type; the next read sees it in regTags",
        {abc(VOP_GETTABLEN, 0, 0, 1), abc(VOP_GETTABLEN, 1, 0, 1), kReturn}, {}, {},
        {{0, VBT_TABLE, VBT_TABLE, VBT_NUMBER}, {1, A, VBT_TABLE, VBT_NUMBER}}, {}, true, {0}, {{VBT_TABLE, 0, 0, 1}}},
    {"comparisons read both registers", {abc(VOP_JUMPIFLT, 0, 0, 0), 1, kReturn}, {}, {VBT_NUMBER, VBT_STRING}, {{0, A, VBT_NUMBER, VBT_STRING}}, {},
        true, {0, 2}},
    {"a two-word fast call skips its set-up and its CALL",
        {abc(VOP_FASTCALL2, VBF_MATH_MAX, 1, 3), 2, abc(VOP_LOADB, 3, 0, 0), move(4, 2), abc(VOP_CALL, 3, 3, 2), move(5, 3), move(6, 1), move(7, 2),
            kReturn},
        {}, {},
        {{0, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER}, {2, A}, {3, A}, {5, VBT_NUMBER, VBT_NUMBER}, {6, VBT_NUMBER, VBT_NUMBER},
            {7, VBT_NUMBER, VBT_NUMBER}},
        {}, true, {0}, {{A, 3, 0, 9}}, {}, {}, {VBT_NUMBER}},
    {"a one-word fast call goes on with its CALL",
        {abc(VOP_FASTCALL1, VBF_STRING_LEN, 0, 1), move(1, 0), abc(VOP_CALL, 1, 2, 2), move(2, 1), move(3, 0), kReturn}, {}, {},
        {{0, VBT_NUMBER, VBT_STRING}, {1, A}, {2, A}, {3, VBT_NUMBER, VBT_NUMBER}, {4, VBT_STRING, VBT_STRING}}, {}},
    {"a fast call's arguments follow its CALL's register",
        {abc(VOP_FASTCALL, VBF_VECTOR_LERP, 0, 0), abc(VOP_CALL, 4, 4, 2), move(8, 5), move(9, 7), move(10, 4), kReturn}, {}, {},
        {{0, VBT_VECTOR, VBT_VECTOR, VBT_VECTOR, VBT_NUMBER}, {2, VBT_VECTOR, VBT_VECTOR}, {3, VBT_NUMBER, VBT_NUMBER}, {4, VBT_VECTOR, VBT_VECTOR}},
        {}},
    {"a three-argument fast call types B and both AUX registers",
        {abc(VOP_FASTCALL3, VBF_STRING_SUB, 1, 1), 2 | 3 << 8, abc(VOP_CALL, 0, 4, 2), move(4, 1), move(5, 2), move(6, 3), move(7, 0), kReturn}, {},
        {},
        {{0, VBT_STRING, VBT_STRING, VBT_NUMBER, VBT_NUMBER}, {3, VBT_STRING, VBT_STRING}, {4, VBT_NUMBER, VBT_NUMBER}, {5, VBT_NUMBER, VBT_NUMBER},
            {6, VBT_STRING, VBT_STRING}},
        {}},
};

TEST(BytecodeTypeInference, InfersEveryInstructionsTypes)
{
    for (const InferenceCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        hookCalls.clear();

        ProtoFixture fixture;
        fixture.code = c.code;
        for (const Constant& k : c.constants)
        {
            if (k.text)
                fixture.stringConstant(k.text);
            else
                fixture.constant(k.tag);
        }

        IrFunction function;
        // Taken once code and constants are complete, since get() stores pointers into vectors
        // that may move as they grow. The fixture must outlive function, which keeps the pointer.
        function.proto = fixture.get();
        function.proto->numparams = uint8_t(c.args.size());
        function.typeInfo.argTypes = c.args;
        function.typeInfo.regTypes = c.ranges;
        function.typeInfo.upvalTypes = c.upvals;
        // Copied before the analysis, so the last checks can show that refinement left the loaded
        // types as they were.
        function.loadedTypeInfo = function.typeInfo;

        // The analysis works block by block, so the blocks have to exist first.
        buildBytecodeBlocks(function, jumpTargetsAt(c.code.size(), c.blockStarts));

        analyzeBytecodeTypes(function, c.withHooks ? allHooks() : HostIrHooks());

        // Asserted because the loop below indexes bcTypes by pc.
        ASSERT_EQ(function.bcTypes.size(), c.code.size());
        for (const Types& t : c.expected)
        {
            SCOPED_TRACE(t.pc);
            const BytecodeTypes& got = function.bcTypes[t.pc];
            EXPECT_EQ(got.result, t.result);
            EXPECT_EQ(got.a, t.a);
            EXPECT_EQ(got.b, t.b);
            EXPECT_EQ(got.c, t.c);
        }
        EXPECT_EQ(hookCalls, c.calls);

        EXPECT_EQ(function.typeInfo.argTypes, c.argsAfter.empty() ? c.args : c.argsAfter);
        EXPECT_EQ(function.typeInfo.upvalTypes, c.upvalsAfter.empty() ? c.upvals : c.upvalsAfter);
        // Only the types are compared, so they are pulled out of the ranges before and after.
        std::vector<uint8_t> rangeTypes;
        for (const BytecodeRegTypeInfo& range : function.typeInfo.regTypes)
            rangeTypes.push_back(range.type);
        std::vector<uint8_t> rangeTypesBefore;
        for (const BytecodeRegTypeInfo& range : c.ranges)
            rangeTypesBefore.push_back(range.type);
        EXPECT_EQ(rangeTypes, c.rangeTypesAfter.empty() ? rangeTypesBefore : c.rangeTypesAfter);

        // refinements go to the working copy only
        EXPECT_EQ(function.loadedTypeInfo.argTypes, c.args);
        EXPECT_EQ(function.loadedTypeInfo.upvalTypes, c.upvals);
    }
}

struct SignatureCase
{
    VornBuiltinFunction bfid;
    Types expected; // pc unused
};

TEST(BytecodeTypeInference, BuiltinSignaturesLeaveTheirEmptyFields)
{
    const uint8_t fresh = VBT_FUNCTION; // a field's earlier type, kept where the signature is silent
    // Silent fields differ by builtin: sqrt writes the result and a, type writes the result alone.
    // Id 0 still sets the result to any, whereas VBF_COUNT, one past the last builtin, changes
    // nothing.
    const SignatureCase cases[] = {
        {VBF_MATH_SQRT, {0, VBT_NUMBER, VBT_NUMBER, fresh, fresh}},
        {VBF_BIT32_BTEST, {0, VBT_BOOLEAN, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER}},
        {VBF_TYPE, {0, VBT_STRING, fresh, fresh, fresh}},
        {VBF_ASSERT, {0, A, fresh, fresh, fresh}},
        {VornBuiltinFunction(0), {0, A, fresh, fresh, fresh}},
        {VBF_TABLE_UNPACK, {0, A, VBT_TABLE, VBT_NUMBER, fresh}},
        {VBF_BUFFER_WRITEINTEGER, {0, VBT_NIL, VBT_BUFFER, VBT_NUMBER, VBT_INTEGER}},
        {VBF_INTEGER_UGE, {0, VBT_BOOLEAN, VBT_INTEGER, VBT_INTEGER, fresh}},
        {VornBuiltinFunction(VBF_COUNT), {0, fresh, fresh, fresh, fresh}},
    };

    for (const SignatureCase& c : cases)
    {
        SCOPED_TRACE(int(c.bfid));
        // Filled with a type that none of these signatures writes, so an untouched field can be
        // told from a written one.
        BytecodeTypes types{fresh, fresh, fresh, fresh};
        applyBuiltinCall(c.bfid, types);
        EXPECT_EQ(types.result, c.expected.result);
        EXPECT_EQ(types.a, c.expected.a);
        EXPECT_EQ(types.b, c.expected.b);
        EXPECT_EQ(types.c, c.expected.c);
    }
}

} // namespace
