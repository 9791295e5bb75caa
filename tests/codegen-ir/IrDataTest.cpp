/*
 * Holds the IR's basic definitions to expectations written out by hand: the command table, the
 * printed names, the 32-bit operand encoding and the values that new records start with. The
 * largest test walks kCommandRows, turns each row's number into an IrCmd and compares what the
 * query functions answer with the row and with the sets that follow it. Those sets say which
 * commands end a block, call into the VM, guard or store, so a new command needs a row, the raised
 * counts and an entry in each set that applies. The tests share nothing but these constants and
 * can run in any order.
 */
#include "Vorn/IrCommandRoles.h"
#include "Vorn/IrData.h"
#include "Vorn/IrUtils.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <string>

using namespace Vorn::CodeGen;

namespace
{

// One expected line of the command table. The number is written out rather than taken from the
// row's position, so a row in the wrong place is still checked against the right command.
struct CommandRow
{
    unsigned number;
    const char* name;
    // Spelled as in kValueKindNames, since valueKindNumber looks it up there by text.
    const char* valueKind;
};

// Every command with its number and the kind of its result, as the command table lists them.
const CommandRow kCommandRows[] = {
    {0, "NOP", "none"},
    {1, "LOAD_TAG", "tag"},
    {2, "LOAD_POINTER", "pointer"},
    {3, "LOAD_DOUBLE", "double"},
    {4, "LOAD_INT", "int"},
    {5, "LOAD_INT64", "int64"},
    {6, "LOAD_FLOAT", "float"},
    {7, "LOAD_TVALUE", "tvalue"},
    {8, "LOAD_ENV", "pointer"},
    {9, "GET_ARR_ADDR", "pointer"},
    {10, "GET_SLOT_NODE_ADDR", "pointer"},
    {11, "GET_HASH_NODE_ADDR", "pointer"},
    {12, "GET_CLOSURE_UPVAL_ADDR", "pointer"},
    {13, "STORE_TAG", "none"},
    {14, "STORE_EXTRA", "none"},
    {15, "STORE_POINTER", "none"},
    {16, "STORE_DOUBLE", "none"},
    {17, "STORE_INT", "none"},
    {18, "STORE_INT64", "none"},
    {19, "STORE_VECTOR", "none"},
    {20, "STORE_TVALUE", "none"},
    {21, "STORE_SPLIT_TVALUE", "none"},
    {22, "ADD_INT", "int"},
    {23, "SUB_INT", "int"},
    {24, "ADD_INT64", "int64"},
    {25, "SUB_INT64", "int64"},
    {26, "MUL_INT64", "int64"},
    {27, "DIV_INT64", "int64"},
    {28, "IDIV_INT64", "int64"},
    {29, "UDIV_INT64", "int64"},
    {30, "REM_INT64", "int64"},
    {31, "UREM_INT64", "int64"},
    {32, "MOD_INT64", "int64"},
    {33, "CHECK_DIV_INT64", "none"},
    {34, "SEXTI8_INT", "int"},
    {35, "SEXTI16_INT", "int"},
    {36, "ADD_NUM", "double"},
    {37, "SUB_NUM", "double"},
    {38, "MUL_NUM", "double"},
    {39, "DIV_NUM", "double"},
    {40, "IDIV_NUM", "double"},
    {41, "MOD_NUM", "double"},
    {42, "MULADD_NUM", "double"},
    {43, "MIN_NUM", "double"},
    {44, "MAX_NUM", "double"},
    {45, "UNM_NUM", "double"},
    {46, "FLOOR_NUM", "double"},
    {47, "CEIL_NUM", "double"},
    {48, "ROUND_NUM", "double"},
    {49, "SQRT_NUM", "double"},
    {50, "ABS_NUM", "double"},
    {51, "SIGN_NUM", "double"},
    {52, "ADD_FLOAT", "float"},
    {53, "SUB_FLOAT", "float"},
    {54, "MUL_FLOAT", "float"},
    {55, "DIV_FLOAT", "float"},
    {56, "MIN_FLOAT", "float"},
    {57, "MAX_FLOAT", "float"},
    {58, "UNM_FLOAT", "float"},
    {59, "FLOOR_FLOAT", "float"},
    {60, "CEIL_FLOAT", "float"},
    {61, "SQRT_FLOAT", "float"},
    {62, "ABS_FLOAT", "float"},
    {63, "SIGN_FLOAT", "float"},
    {64, "SELECT_NUM", "double"},
    {65, "SELECT_INT64", "int64"},
    {66, "SELECT_VEC", "tvalue"},
    {67, "SELECT_IF_TRUTHY", "tvalue"},
    {68, "ADD_VEC", "tvalue"},
    {69, "SUB_VEC", "tvalue"},
    {70, "MUL_VEC", "tvalue"},
    {71, "DIV_VEC", "tvalue"},
    {72, "IDIV_VEC", "tvalue"},
    {73, "MULADD_VEC", "tvalue"},
    {74, "UNM_VEC", "tvalue"},
    {75, "MIN_VEC", "tvalue"},
    {76, "MAX_VEC", "tvalue"},
    {77, "FLOOR_VEC", "tvalue"},
    {78, "CEIL_VEC", "tvalue"},
    {79, "ABS_VEC", "tvalue"},
    {80, "DOT_VEC", "float"},
    {81, "EXTRACT_VEC", "float"},
    {82, "NOT_ANY", "int"},
    {83, "CMP_ANY", "int"},
    {84, "CMP_INT", "int"},
    {85, "CMP_INT64", "int"},
    {86, "CMP_TAG", "int"},
    {87, "CMP_SPLIT_TVALUE", "int"},
    {88, "JUMP", "none"},
    {89, "JUMP_IF_TRUTHY", "none"},
    {90, "JUMP_IF_FALSY", "none"},
    {91, "JUMP_EQ_TAG", "none"},
    {92, "JUMP_CMP_INT", "none"},
    {93, "JUMP_EQ_POINTER", "none"},
    {94, "JUMP_CMP_NUM", "none"},
    {95, "JUMP_CMP_FLOAT", "none"},
    {96, "JUMP_FORN_LOOP_COND", "none"},
    {97, "JUMP_SLOT_MATCH", "none"},
    {98, "TABLE_LEN", "int"},
    {99, "STRING_LEN", "int"},
    {100, "NEW_TABLE", "pointer"},
    {101, "DUP_TABLE", "pointer"},
    {102, "TABLE_SETNUM", "pointer"},
    {103, "TRY_NUM_TO_INDEX", "int"},
    {104, "TRY_CALL_FASTGETTM", "pointer"},
    {105, "NEW_USERDATA", "pointer"},
    {106, "INT_TO_NUM", "double"},
    {107, "INT64_TO_NUM", "double"},
    {108, "UINT_TO_NUM", "double"},
    {109, "UINT_TO_FLOAT", "float"},
    {110, "NUM_TO_INT", "int"},
    {111, "NUM_TO_INT64", "int64"},
    {112, "NUM_TO_UINT", "int"},
    {113, "FLOAT_TO_NUM", "double"},
    {114, "NUM_TO_FLOAT", "float"},
    {115, "FLOAT_TO_VEC", "tvalue"},
    {116, "TAG_VECTOR", "tvalue"},
    {117, "TRUNCATE_UINT", "int"},
    {118, "ADJUST_STACK_TO_REG", "none"},
    {119, "ADJUST_STACK_TO_TOP", "none"},
    {120, "FASTCALL", "none"},
    {121, "INVOKE_FASTCALL", "int"},
    {122, "CHECK_FASTCALL_RES", "none"},
    {123, "DO_ARITH", "none"},
    {124, "DO_LEN", "none"},
    {125, "GET_TABLE", "none"},
    {126, "SET_TABLE", "none"},
    {127, "GET_CACHED_IMPORT", "none"},
    {128, "CONCAT", "none"},
    {129, "GET_UPVALUE", "tvalue"},
    {130, "SET_UPVALUE", "none"},
    {131, "CHECK_TAG", "none"},
    {132, "CHECK_TRUTHY", "none"},
    {133, "CHECK_READONLY", "none"},
    {134, "CHECK_NO_METATABLE", "none"},
    {135, "CHECK_SAFE_ENV", "none"},
    {136, "CHECK_ARRAY_SIZE", "none"},
    {137, "CHECK_SLOT_MATCH", "none"},
    {138, "CHECK_NODE_NO_NEXT", "none"},
    {139, "CHECK_NODE_VALUE", "none"},
    {140, "CHECK_BUFFER_LEN", "none"},
    {141, "CHECK_USERDATA_TAG", "none"},
    {142, "CHECK_CMP_NUM", "none"},
    {143, "CHECK_CMP_INT", "none"},
    {144, "CHECK_CMP_INT64", "none"},
    {145, "INTERRUPT", "none"},
    {146, "CHECK_GC", "none"},
    {147, "BARRIER_OBJ", "none"},
    {148, "BARRIER_TABLE_BACK", "none"},
    {149, "BARRIER_TABLE_FORWARD", "none"},
    {150, "SET_SAVEDPC", "none"},
    {151, "CLOSE_UPVALS", "none"},
    {152, "CAPTURE", "none"},
    {153, "SETLIST", "none"},
    {154, "CALL", "none"},
    {155, "RETURN", "none"},
    {156, "FORGLOOP", "none"},
    {157, "FORGLOOP_FALLBACK", "none"},
    {158, "FORGPREP_XNEXT_FALLBACK", "none"},
    {159, "COVERAGE", "none"},
    {160, "FALLBACK_GETGLOBAL", "none"},
    {161, "FALLBACK_SETGLOBAL", "none"},
    {162, "FALLBACK_GETTABLEKS", "none"},
    {163, "FALLBACK_SETTABLEKS", "none"},
    {164, "FALLBACK_NAMECALL", "none"},
    {165, "FALLBACK_PREPVARARGS", "none"},
    {166, "FALLBACK_GETVARARGS", "none"},
    {167, "NEWCLOSURE", "pointer"},
    {168, "FALLBACK_DUPCLOSURE", "none"},
    {169, "FALLBACK_FORGPREP", "none"},
    {170, "SUBSTITUTE", "unknown"},
    {171, "MARK_USED", "none"},
    {172, "MARK_DEAD", "none"},
    {173, "BITAND_INT64", "int64"},
    {174, "BITXOR_INT64", "int64"},
    {175, "BITOR_INT64", "int64"},
    {176, "BITNOT_INT64", "int64"},
    {177, "BITLSHIFT_INT64", "int64"},
    {178, "BITRSHIFT_INT64", "int64"},
    {179, "BITARSHIFT_INT64", "int64"},
    {180, "BITLROTATE_INT64", "int64"},
    {181, "BITRROTATE_INT64", "int64"},
    {182, "BITCOUNTLZ_INT64", "int64"},
    {183, "BITCOUNTRZ_INT64", "int64"},
    {184, "BYTESWAP_INT64", "int64"},
    {185, "BITAND_UINT", "int"},
    {186, "BITXOR_UINT", "int"},
    {187, "BITOR_UINT", "int"},
    {188, "BITNOT_UINT", "int"},
    {189, "BITLSHIFT_UINT", "int"},
    {190, "BITRSHIFT_UINT", "int"},
    {191, "BITARSHIFT_UINT", "int"},
    {192, "BITLROTATE_UINT", "int"},
    {193, "BITRROTATE_UINT", "int"},
    {194, "BITCOUNTLZ_UINT", "int"},
    {195, "BITCOUNTRZ_UINT", "int"},
    {196, "BYTESWAP_UINT", "int"},
    {197, "INVOKE_LIBM", "double"},
    {198, "GET_TYPE", "pointer"},
    {199, "GET_TYPEOF", "pointer"},
    {200, "FINDUPVAL", "pointer"},
    {201, "BUFFER_READI8", "int"},
    {202, "BUFFER_READU8", "int"},
    {203, "BUFFER_WRITEI8", "none"},
    {204, "BUFFER_READI16", "int"},
    {205, "BUFFER_READU16", "int"},
    {206, "BUFFER_WRITEI16", "none"},
    {207, "BUFFER_READI32", "int"},
    {208, "BUFFER_WRITEI32", "none"},
    {209, "BUFFER_READF32", "float"},
    {210, "BUFFER_WRITEF32", "none"},
    {211, "BUFFER_READF64", "double"},
    {212, "BUFFER_WRITEF64", "none"},
    {213, "BUFFER_READI64", "int64"},
    {214, "BUFFER_WRITEI64", "none"},
    {215, "JUMP_CMP_PROTOID", "none"},
};

// Keyed by number, unlike the sets of names below. Besides the jumps 88 to 97 and 215 it holds
// RETURN (155), the generic-loop commands 156 to 158 and FALLBACK_FORGPREP (169), so a name
// without JUMP can still end a block.
const std::set<unsigned> kTerminators = {88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 155, 156, 157, 158, 169, 215};

// These must answer true to both mayCallVm and callsIntoVm, while kVmRoutineCommands answers true
// to callsIntoVm alone. Keep the two sets disjoint, because the test adds their counts and expects
// exactly 1. The prefix is no guide to membership: FALLBACK_GETVARARGS is in neither set.
const std::set<std::string> kVmCallingCommands = {"CMP_ANY", "DO_ARITH", "DO_LEN", "GET_TABLE", "SET_TABLE", "CONCAT", "CALL", "FORGLOOP_FALLBACK",
    "FALLBACK_GETGLOBAL", "FALLBACK_SETGLOBAL", "FALLBACK_GETTABLEKS", "FALLBACK_SETTABLEKS", "FALLBACK_NAMECALL", "FALLBACK_FORGPREP"};

// Calls into the VM that leave the block unmarked.
const std::set<std::string> kVmRoutineCommands = {"GET_CACHED_IMPORT", "SETLIST", "FORGLOOP", "FALLBACK_DUPCLOSURE"};

// Expected to be exactly the commands for which isPseudoCmd holds. Their result kinds differ:
// SUBSTITUTE has the kind "unknown", the other three "none".
const std::set<std::string> kPseudoCommands = {"NOP", "SUBSTITUTE", "MARK_USED", "MARK_DEAD"};

// Membership does not follow from the name. CHECK_GC is no guard, while TRY_NUM_TO_INDEX and
// TRY_CALL_FASTGETTM are guards that also yield a result, an int and a pointer.
const std::set<std::string> kGuards = {"CHECK_DIV_INT64", "TRY_NUM_TO_INDEX", "TRY_CALL_FASTGETTM", "CHECK_FASTCALL_RES", "CHECK_TAG", "CHECK_TRUTHY",
    "CHECK_READONLY", "CHECK_NO_METATABLE", "CHECK_SAFE_ENV", "CHECK_ARRAY_SIZE", "CHECK_SLOT_MATCH", "CHECK_NODE_NO_NEXT", "CHECK_NODE_VALUE",
    "CHECK_BUFFER_LEN", "CHECK_USERDATA_TAG", "CHECK_CMP_NUM", "CHECK_CMP_INT", "CHECK_CMP_INT64"};

// The value kind each store writes whole; "none": its value operand's.
const std::map<std::string, std::string> kStoredKinds = {{"STORE_POINTER", "pointer"}, {"STORE_DOUBLE", "double"}, {"STORE_INT", "int"},
    {"STORE_INT64", "int64"}, {"STORE_TVALUE", "tvalue"}, {"STORE_SPLIT_TVALUE", "none"}};

// The position is the numeric value of the IrValueKind, so the order must follow the enum:
// "unknown" is 0, "none" is 1 and "tvalue" is 8. Both valueKindNumber and the test of the listing
// names rely on this.
const char* const kValueKindNames[] = {"unknown", "none", "tag", "int", "int64", "pointer", "float", "double", "tvalue"};

// Turns a row's kind name into the enum's number by a linear search, for instance "double" into 7.
unsigned valueKindNumber(const char* name)
{
    for (unsigned i = 0; i < std::size(kValueKindNames); ++i)
    {
        if (strcmp(kValueKindNames[i], name) == 0)
            return i;
    }
    // A misspelled kind in a row is reported here without ending the test. The fatal gtest macros
    // need a function that returns void, so this one records the failure and goes on to return a
    // number outside the table.
    ADD_FAILURE() << "no value kind " << name;
    return ~0u;
}

// Gives the operand's raw bits, so that the tests can pin the encoding itself and not just what
// the kind and index fields read back.
uint32_t operandWord(IrOp op)
{
    uint32_t word;
    // Copying the bytes is the well-defined way to view an object as an integer; a pointer cast
    // would break the aliasing rules. It relies on an IrOp being at least four bytes long.
    memcpy(&word, &op, sizeof(word));
    return word;
}

} // namespace

TEST(IrCommandTable, EveryCommandHasItsNumberNameResultKindAndTerminatorFlag)
{
    // Both sizes are fatal checks ahead of the loop: a command added to the enum without a row
    // would otherwise go untested. The numbers run from 0 to 215, hence 216.
    ASSERT_EQ(std::size(kCommandRows), size_t(216));
    ASSERT_EQ(kIrCmdCount, 216u);

    for (const CommandRow& row : kCommandRows)
    {
        // Adds the command's name to each failure in this iteration, as most of the checks below
        // print only a bool or a number.
        SCOPED_TRACE(row.name);
        IrCmd cmd = IrCmd(row.number);
        EXPECT_STREQ(getCmdName(cmd), row.name);
        EXPECT_EQ(unsigned(getCmdValueKind(cmd)), valueKindNumber(row.valueKind));
        EXPECT_EQ(isBlockTerminator(cmd), kTerminators.count(row.number) == 1);
        EXPECT_EQ(mayCallVm(cmd), kVmCallingCommands.count(row.name) == 1);
        // The sum is taken before the comparison. CALL gives 1 + 0, SETLIST gives 0 + 1 and
        // ADD_INT gives 0, so the first two are expected to call into the VM and the last is not.
        EXPECT_EQ(callsIntoVm(cmd), kVmCallingCommands.count(row.name) + kVmRoutineCommands.count(row.name) == 1);
        EXPECT_EQ(isPseudoCmd(cmd), kPseudoCommands.count(row.name) == 1);
        EXPECT_EQ(isGuardCmd(cmd), kGuards.count(row.name) == 1);

        std::string name = row.name;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. CHECK_BUFFER_LEN contains BUFFER but is expected to be neither a read nor a
        // write.
        EXPECT_EQ(readsBuffer(cmd), name.rfind("BUFFER_READ", 0) == 0);
        EXPECT_EQ(writesBuffer(cmd), name.rfind("BUFFER_WRITE", 0) == 0);
        auto stored = kStoredKinds.find(name);
        // Commands missing from the map are expected to answer "unknown", and that includes
        // STORE_TAG, STORE_EXTRA and STORE_VECTOR. The "none" of STORE_SPLIT_TVALUE is a different
        // answer. Making one side a std::string compares the text instead of two pointers.
        EXPECT_EQ(getValueKindName(getStoredKind(cmd)), std::string(stored == kStoredKinds.end() ? "unknown" : stored->second));
    }
}

// Covers the two queries that pick an operand out of an instruction, each with a command that has
// such an operand and one that has not.
TEST(IrCommandTable, AGuardsTargetAndAStoresValueAreTheOperandsTheRowsName)
{
    // The guard's target is the sixth operand here, behind an Undef in the fifth place, so a
    // position that is not used still has to be filled to keep the target where it belongs.
    IrInst check{IrCmd::CHECK_BUFFER_LEN, {IrOp(IrOpKind::Inst, 0), IrOp(IrOpKind::Inst, 1), IrOp(IrOpKind::Constant, 0), IrOp(IrOpKind::Constant, 1),
                                              IrOp(IrOpKind::Undef, 0), IrOp(IrOpKind::VmExit, 7)}};
    EXPECT_TRUE(getGuardTarget(check) == IrOp(IrOpKind::VmExit, 7));
    IrInst jump{IrCmd::JUMP, {IrOp(IrOpKind::VmExit, 7)}};
    // The jump carries the same VmExit operand, yet it is no guard, so the answer is the empty
    // operand.
    EXPECT_TRUE(getGuardTarget(jump) == IrOp());

    // The value comes third, after the destination register and a constant.
    IrInst split{IrCmd::STORE_SPLIT_TVALUE, {IrOp(IrOpKind::VmReg, 2), IrOp(IrOpKind::Constant, 0), IrOp(IrOpKind::Inst, 5)}};
    EXPECT_TRUE(getStoredValue(split) == IrOp(IrOpKind::Inst, 5));
    IrInst tag{IrCmd::STORE_TAG, {IrOp(IrOpKind::VmReg, 2), IrOp(IrOpKind::Constant, 0)}};
    // STORE_TAG has no stored value to report, which agrees with its absence from kStoredKinds.
    EXPECT_TRUE(getStoredValue(tag) == IrOp());
}

// The table test reaches commands by casting numbers and never touches an enumerator. This one
// ties a few enumerators, the last one included, to their numbers.
TEST(IrCommandTable, EnumeratorsBearTheListingNames)
{
    EXPECT_EQ(unsigned(IrCmd::LOAD_TAG), 1u);
    EXPECT_EQ(unsigned(IrCmd::JUMP), 88u);
    EXPECT_EQ(unsigned(IrCmd::SUBSTITUTE), 170u);
    EXPECT_EQ(unsigned(IrCmd::JUMP_CMP_PROTOID), 215u);
    EXPECT_EQ(getValueKindName(getCmdValueKind(IrCmd::SUBSTITUTE)), std::string("unknown"));
}

TEST(IrNames, KindsAndConditionsHaveTheirListingNames)
{
    for (unsigned i = 0; i < std::size(kValueKindNames); ++i)
        EXPECT_STREQ(getValueKindName(IrValueKind(i)), kValueKindNames[i]);

    // Listed in the order of the IrBlockKind values, since the index is cast to the enum. A kind
    // added to the enum is covered only once its name is added here.
    const char* const blockKinds[] = {"bb_bytecode", "bb_fallback", "bb", "bb_linear", "bb_exit", "dead"};
    for (unsigned i = 0; i < std::size(blockKinds); ++i)
        EXPECT_STREQ(getBlockKindName(IrBlockKind(i)), blockKinds[i]);

    // The negated forms are entries of their own because not_lt is not the same as ge for doubles:
    // with a NaN operand, a < b and a >= b are both false.
    const char* const conditions[] = {"eq", "not_eq", "lt", "not_lt", "le", "not_le", "gt", "not_gt", "ge", "not_ge", "u_lt", "u_le", "u_gt", "u_ge"};
    // Must hold before the loop, which indexes textForCondition by the length of the local list.
    ASSERT_EQ(std::size(conditions), size_t(IrCondition::Count));
    for (unsigned i = 0; i < std::size(conditions); ++i)
        EXPECT_STREQ(textForCondition[i], conditions[i]);
}

// An operand is index * 16 + kind. The test checks the packed word as well as both fields read
// back from it.
TEST(IrOperand, KindInTheLowFourBitsIndexInTheHighTwentyEight)
{
    IrOp none;
    EXPECT_EQ(operandWord(none), 0u);
    EXPECT_EQ(none.kind, IrOpKind::None);

    IrOp fromZero(IrOpKind::Inst, 7);
    uint32_t zero = 0;
    // Overwrites a live operand with zero bytes and expects the empty operand, so zero-filled
    // memory reads as None. The cast to void* marks the raw write into a class object as intended,
    // which some compilers otherwise warn about.
    memcpy(static_cast<void*>(&fromZero), &zero, sizeof(zero));
    EXPECT_EQ(fromZero, IrOp());

    struct Case
    {
        IrOpKind kind;
        uint32_t index;
        // The expected raw bits, with the kind in the lowest hex digit and the index in the digits
        // above it.
        uint32_t word;
    };
    // One case for each kind from 1 to 9. Inst 12 is 12 * 16 + 4 = 0xc4, and UGe is condition 13,
    // which gives 0xd3. VmConst uses an index of 1 << 20 to show that large indices survive, and
    // VmExit fills all 28 index bits.
    const Case cases[] = {
        {IrOpKind::Undef, 0, 1},
        {IrOpKind::Constant, 3, 0x32},
        {IrOpKind::Condition, unsigned(IrCondition::UGe), 0xd3},
        {IrOpKind::Inst, 12, 0xc4},
        {IrOpKind::Block, 3, 0x35},
        {IrOpKind::VmReg, 255, 0xff6},
        {IrOpKind::VmConst, 1u << 20, 0x1000007},
        {IrOpKind::VmUpvalue, 2, 0x28},
        {IrOpKind::VmExit, kVmExitEntryGuardPc, 0xfffffff9},
    };
    for (const Case& c : cases)
    {
        IrOp op(c.kind, c.index);
        EXPECT_EQ(operandWord(op), c.word);
        EXPECT_EQ(op.kind, c.kind);
        EXPECT_EQ(op.index, c.index);
    }

    // The entry guard's marker is the largest index that fits in 28 bits, so an exit to a real pc
    // has to stay below it to be told apart.
    EXPECT_EQ(kVmExitEntryGuardPc, 0x0fffffffu);
    // Each pair differs in one part only, first the kind and then the index, so equality has to
    // look at both.
    EXPECT_NE(IrOp(IrOpKind::VmReg, 1), IrOp(IrOpKind::VmConst, 1));
    EXPECT_NE(IrOp(IrOpKind::VmReg, 1), IrOp(IrOpKind::VmReg, 2));
}

// Pins the defaults that code creating these records may build on without setting the fields
// itself.
TEST(IrRecords, StartWithTheirInitialValues)
{
    IrBlock block(IrBlockKind::Fallback);
    EXPECT_EQ(block.kind, IrBlockKind::Fallback);
    EXPECT_EQ(block.flags, 0);
    EXPECT_EQ(block.useCount, 0);
    // kNoIndex in start marks a block that has no instructions yet; cloneJumpingBlocks tests for
    // it before it uses finish as an index.
    EXPECT_EQ(block.start, kNoIndex);
    EXPECT_EQ(block.finish, kNoIndex);
    EXPECT_EQ(block.sortKey, kNoIndex);
    EXPECT_EQ(block.chainPos, 0u);
    EXPECT_EQ(block.gluedTo, kNoIndex);
    EXPECT_EQ(block.startPc, kNoIndex);
    EXPECT_EQ(block.label.id, 0u);
    EXPECT_EQ(block.label.location, ~0u);

    // Only the command and its operands are given, so the fields checked below show their
    // defaults.
    IrInst inst{IrCmd::ADD_NUM, {IrOp(IrOpKind::Inst, 0), IrOp(IrOpKind::Inst, 1)}};
    EXPECT_EQ(inst.ops.size(), 2u);
    EXPECT_EQ(inst.lastUse, 0u);
    EXPECT_EQ(inst.useCount, 0);
    // The two register fields start out differently, 0x80 against 0, so filling an instruction
    // with zeros would not give its initial state.
    EXPECT_EQ(inst.regX64, 0x80);
    EXPECT_EQ(inst.regA64, 0);
    EXPECT_FALSE(inst.reusedReg || inst.spilled || inst.needsReload);

    // Growing the operand list reads the new operands as None.
    inst.ops.resize(4);
    EXPECT_EQ(inst.ops[3], IrOp());

    IrFunction function;
    EXPECT_EQ(function.entryBlock, 0u);
    EXPECT_EQ(function.proto, nullptr);
    EXPECT_FALSE(function.variadic || function.recordCounters || function.useCountOverflow);
    EXPECT_EQ(function.exitSyncInfo.slotCount(), 0u);
    EXPECT_EQ(function.exitBlockInst.slotCount(), 0u);
}

// The mapping is not one to one. Uint shares the kind Int, as there is no unsigned value kind, and
// Import has no kind that fits and yields Unknown.
TEST(IrConstants, ValueKindFollowsTheConstantKind)
{
    const std::pair<IrConstKind, IrValueKind> cases[] = {
        {IrConstKind::Int, IrValueKind::Int},
        {IrConstKind::Int64, IrValueKind::Int64},
        {IrConstKind::Uint, IrValueKind::Int},
        {IrConstKind::Double, IrValueKind::Double},
        {IrConstKind::Tag, IrValueKind::Tag},
        {IrConstKind::Import, IrValueKind::Unknown},
    };
    for (auto [kind, valueKind] : cases)
    {
        // The payload stays empty because the kind alone decides the answer.
        IrConst constant{kind, {}};
        // The kind is printed as a number, since a scoped enum has no stream output of its own.
        EXPECT_EQ(getConstValueKind(constant), valueKind) << int(kind);
    }
}
