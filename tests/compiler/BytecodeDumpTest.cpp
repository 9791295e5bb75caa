/*
 * Checks the text that BytecodeBuilder produces: single instructions and constants, function
 * listings, type summaries, per-instruction annotations and source with remarks woven in. The
 * fixture tests share a builder setup with one closed and one open function, so fixed constant
 * indexes can appear in the expected text; the other tests build functions of their own. The usual
 * path is to set the dump flags, begin a function, emit code with its debug data, patch jumps,
 * then close the function and compare the listing as an exact string.
 */
#include "Vorn/BytecodeBuilder.h"

#include "BytecodeBlobReader.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <limits>

using namespace Vorn;
using BlobReader::wordABC;
using BlobReader::wordAD;
using BlobReader::wordE;

namespace
{

BytecodeBuilder::StringRef sref(const char* text)
{
    return {text, strlen(text)};
}

// Fills the keys only, in list order. A caller that wants values sets constants and hasConstants
// afterwards.
BytecodeBuilder::TableShape shapeOf(std::initializer_list<int32_t> keys)
{
    BytecodeBuilder::TableShape shape;
    for (int32_t key : keys)
        shape.keys[shape.length++] = key;
    return shape;
}

// A builder with a closed function "inner" (id 0) and an open function whose constants the
// listings print: K0 'hi', K1 1.5, K2 'math', K3 'abs', K4 math.abs, K5 the closure of inner.
struct ListingFixture : ::testing::Test
{
    BytecodeBuilder b;

    void SetUp() override
    {
        b.setDumpFlags(BytecodeBuilder::DumpCode);

        b.beginFunction(0);
        b.setDebugFunctionName(sref("inner"));
        b.emitABC(VOP_RETURN, 0, 1, 0);
        b.endFunction(1, 0);

        b.beginFunction(0);
        // The indexes are pinned here because the cases write them as plain numbers. A fatal
        // failure in SetUp keeps GoogleTest from running the test body on shifted constants.
        ASSERT_EQ(b.addConstantString(sref("hi")), 0);
        ASSERT_EQ(b.addConstantNumber(1.5), 1);
        ASSERT_EQ(b.addConstantString(sref("math")), 2);
        ASSERT_EQ(b.addConstantString(sref("abs")), 3);
        ASSERT_EQ(b.addImport(BytecodeBuilder::getImportId(2, 3)), 4);
        ASSERT_EQ(b.addConstantClosure(0), 5);
    }

    std::string constant(int32_t k, bool formatTables = true)
    {
        // A non-fatal check, since the ASSERT macros need a function that returns void. A negative
        // k is no constant index.
        EXPECT_GE(k, 0);
        std::string result;
        b.dumpConstant(result, k, formatTables);
        return result;
    }
};

// Closes the open function and returns its listing.
std::string closeAndDump(BytecodeBuilder& b, uint32_t id)
{
    b.endFunction(4, 0);
    return b.dumpFunction(id);
}

} // namespace

// Runs dumpInstruction on one hand-encoded instruction at a time, without emitting it, so the
// operands need not form a program. Where a constant's text is printed, the index has to be one of
// the fixture's K0 to K5.
TEST_F(ListingFixture, EveryInstructionForm)
{
    struct Case
    {
        std::vector<uint32_t> words;
        const char* text;
    };

    // The label is passed in, not worked out from the offset, so D = 3, D = -3 and E = -300000 all
    // print L4.
    const int label = 4; // the label each jump's target carries

    // Many operands are stored in another form than they are printed. CALL prints B - 1 and C - 1,
    // so 2 and 3 become 1 and 2, and 0 becomes -1. GETTABLEN prints C + 1, so 3 gives 4. NEWTABLE
    // prints B = 4 as 1 << 3 = 8, but B = 0 as 0. The userdata forms take the constant from the
    // low 16 bits of AUX, so 0xabcd0001 means K1. FASTCALL3 reads registers from AUX low byte
    // first: 0x0605 gives R5 R6. Bit 31 of AUX marks [inext] or NOT and is kept out of the printed
    // number.
    const Case cases[] = {
        {{wordABC(VOP_NOP, 1, 2, 3)}, ""},
        {{wordABC(VOP_NATIVECALL, 1, 2, 3)}, ""},
        {{wordABC(VOP_PREPVARARGS, 1, 0, 0)}, ""},
        {{wordABC(89, 1, 2, 3)}, ""},
        {{wordABC(255, 1, 2, 3)}, ""},
        {{wordABC(VOP_BREAK, 0, 0, 0)}, "BREAK\n"},
        {{wordE(VOP_COVERAGE, 0)}, "COVERAGE\n"},
        {{wordABC(VOP_LOADNIL, 1, 0, 0)}, "LOADNIL R1\n"},
        {{wordABC(VOP_CLOSEUPVALS, 1, 0, 0)}, "CLOSEUPVALS R1\n"},
        {{wordABC(VOP_LOADB, 1, 1, 0)}, "LOADB R1 1\n"},
        {{wordABC(VOP_LOADB, 1, 0, 2)}, "LOADB R1 0 +2\n"},
        {{wordAD(VOP_LOADN, 1, -5)}, "LOADN R1 -5\n"},
        {{wordAD(VOP_LOADK, 1, 0)}, "LOADK R1 K0 ['hi']\n"},
        {{wordAD(VOP_DUPCLOSURE, 1, 5)}, "DUPCLOSURE R1 K5 ['inner']\n"},
        {{wordABC(VOP_LOADKX, 1, 0, 0), 1}, "LOADKX R1 K1 [1.5]\n"},
        {{wordABC(VOP_GETGLOBAL, 1, 0, 9), 0}, "GETGLOBAL R1 K0 ['hi']\n"},
        {{wordABC(VOP_SETGLOBAL, 1, 0, 9), 0}, "SETGLOBAL R1 K0 ['hi']\n"},
        {{wordAD(VOP_GETIMPORT, 1, 4), BytecodeBuilder::getImportId(2, 3)}, "GETIMPORT R1 4 [math.abs]\n"},
        {{wordABC(VOP_MOVE, 1, 2, 0)}, "MOVE R1 R2\n"},
        {{wordABC(VOP_NOT, 1, 2, 0)}, "NOT R1 R2\n"},
        {{wordABC(VOP_MINUS, 1, 2, 0)}, "MINUS R1 R2\n"},
        {{wordABC(VOP_LENGTH, 1, 2, 0)}, "LENGTH R1 R2\n"},
        {{wordABC(VOP_GETUPVAL, 1, 2, 0)}, "GETUPVAL R1 2\n"},
        {{wordABC(VOP_SETUPVAL, 1, 2, 0)}, "SETUPVAL R1 2\n"},
        {{wordABC(VOP_GETTABLE, 1, 2, 3)}, "GETTABLE R1 R2 R3\n"},
        {{wordABC(VOP_SETTABLE, 1, 2, 3)}, "SETTABLE R1 R2 R3\n"},
        {{wordABC(VOP_ADD, 1, 2, 3)}, "ADD R1 R2 R3\n"},
        {{wordABC(VOP_SUB, 1, 2, 3)}, "SUB R1 R2 R3\n"},
        {{wordABC(VOP_MUL, 1, 2, 3)}, "MUL R1 R2 R3\n"},
        {{wordABC(VOP_DIV, 1, 2, 3)}, "DIV R1 R2 R3\n"},
        {{wordABC(VOP_MOD, 1, 2, 3)}, "MOD R1 R2 R3\n"},
        {{wordABC(VOP_POW, 1, 2, 3)}, "POW R1 R2 R3\n"},
        {{wordABC(VOP_AND, 1, 2, 3)}, "AND R1 R2 R3\n"},
        {{wordABC(VOP_OR, 1, 2, 3)}, "OR R1 R2 R3\n"},
        {{wordABC(VOP_CONCAT, 1, 2, 3)}, "CONCAT R1 R2 R3\n"},
        {{wordABC(VOP_IDIV, 1, 2, 3)}, "IDIV R1 R2 R3\n"},
        {{wordABC(VOP_ADDK, 1, 2, 1)}, "ADDK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_SUBK, 1, 2, 1)}, "SUBK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_MULK, 1, 2, 1)}, "MULK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_DIVK, 1, 2, 1)}, "DIVK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_MODK, 1, 2, 1)}, "MODK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_POWK, 1, 2, 1)}, "POWK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_ANDK, 1, 2, 1)}, "ANDK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_ORK, 1, 2, 1)}, "ORK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_IDIVK, 1, 2, 1)}, "IDIVK R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_SUBRK, 1, 1, 3)}, "SUBRK R1 K1 [1.5] R3\n"},
        {{wordABC(VOP_DIVRK, 1, 1, 3)}, "DIVRK R1 K1 [1.5] R3\n"},
        {{wordABC(VOP_GETTABLEKS, 1, 2, 9), 0}, "GETTABLEKS R1 R2 K0 ['hi']\n"},
        {{wordABC(VOP_SETTABLEKS, 1, 2, 9), 0}, "SETTABLEKS R1 R2 K0 ['hi']\n"},
        {{wordABC(VOP_NAMECALL, 1, 2, 9), 0}, "NAMECALL R1 R2 K0 ['hi']\n"},
        {{wordABC(VOP_GETUDATAKS, 1, 2, 9), 0xabcd0000}, "GETUDATAKS R1 R2 K0 ['hi']\n"},
        {{wordABC(VOP_SETUDATAKS, 1, 2, 9), 0xabcd0001}, "SETUDATAKS R1 R2 K1 [1.5]\n"},
        {{wordABC(VOP_NAMECALLUDATA, 1, 2, 9), 0x00010000}, "NAMECALLUDATA R1 R2 K0 ['hi']\n"},
        {{wordABC(VOP_GETTABLEN, 1, 2, 3)}, "GETTABLEN R1 R2 4\n"},
        {{wordABC(VOP_SETTABLEN, 1, 2, 255)}, "SETTABLEN R1 R2 256\n"},
        {{wordAD(VOP_NEWCLOSURE, 1, 2)}, "NEWCLOSURE R1 P2\n"},
        {{wordABC(VOP_CALL, 0, 0, 0)}, "CALL R0 -1 -1\n"},
        {{wordABC(VOP_CALL, 1, 2, 3)}, "CALL R1 1 2\n"},
        {{wordABC(VOP_CALLFB, 1, 2, 3), 7}, "CALLFB R1 1 2 [7]\n"},
        {{wordABC(VOP_RETURN, 1, 2, 0)}, "RETURN R1 1\n"},
        {{wordABC(VOP_GETVARARGS, 1, 0, 0)}, "GETVARARGS R1 -1\n"},
        {{wordAD(VOP_JUMP, 0, 3)}, "JUMP L4\n"},
        {{wordAD(VOP_JUMPBACK, 0, -3)}, "JUMPBACK L4\n"},
        {{wordE(VOP_JUMPX, -300000)}, "JUMPX L4\n"},
        {{wordAD(VOP_JUMPIF, 1, 3)}, "JUMPIF R1 L4\n"},
        {{wordAD(VOP_JUMPIFNOT, 1, 3)}, "JUMPIFNOT R1 L4\n"},
        {{wordAD(VOP_FORNPREP, 1, 3)}, "FORNPREP R1 L4\n"},
        {{wordAD(VOP_FORNLOOP, 1, -3)}, "FORNLOOP R1 L4\n"},
        {{wordAD(VOP_FORGPREP_INEXT, 1, 3)}, "FORGPREP_INEXT R1 L4\n"},
        {{wordAD(VOP_FORGPREP_NEXT, 1, 3)}, "FORGPREP_NEXT R1 L4\n"},
        {{wordAD(VOP_FORGPREP, 1, 3)}, "FORGPREP R1 L4\n"},
        {{wordAD(VOP_JUMPIFEQ, 1, 3), 9}, "JUMPIFEQ R1 R9 L4\n"},
        {{wordAD(VOP_JUMPIFLE, 1, 3), 9}, "JUMPIFLE R1 R9 L4\n"},
        {{wordAD(VOP_JUMPIFLT, 1, 3), 9}, "JUMPIFLT R1 R9 L4\n"},
        {{wordAD(VOP_JUMPIFNOTEQ, 1, 3), 9}, "JUMPIFNOTEQ R1 R9 L4\n"},
        {{wordAD(VOP_JUMPIFNOTLE, 1, 3), 9}, "JUMPIFNOTLE R1 R9 L4\n"},
        {{wordAD(VOP_JUMPIFNOTLT, 1, 3), 9}, "JUMPIFNOTLT R1 R9 L4\n"},
        {{wordABC(VOP_NEWTABLE, 1, 0, 0), 5}, "NEWTABLE R1 0 5\n"},
        {{wordABC(VOP_NEWTABLE, 1, 4, 0), 0}, "NEWTABLE R1 8 0\n"},
        {{wordAD(VOP_DUPTABLE, 1, 3)}, "DUPTABLE R1 3\n"},
        {{wordABC(VOP_SETLIST, 1, 2, 0), 1}, "SETLIST R1 R2 -1 [1]\n"},
        {{wordABC(VOP_SETLIST, 1, 2, 3), 5}, "SETLIST R1 R2 2 [5]\n"},
        {{wordAD(VOP_FORGLOOP, 1, -3), 2}, "FORGLOOP R1 L4 2\n"},
        {{wordAD(VOP_FORGLOOP, 1, -3), 0x80000002}, "FORGLOOP R1 L4 2 [inext]\n"},
        {{wordABC(VOP_FASTCALL, 12, 0, 1)}, "FASTCALL 12 L4\n"},
        {{wordABC(VOP_FASTCALL1, 12, 2, 1)}, "FASTCALL1 12 R2 L4\n"},
        {{wordABC(VOP_FASTCALL2, 12, 2, 1), 9}, "FASTCALL2 12 R2 R9 L4\n"},
        {{wordABC(VOP_FASTCALL2K, 12, 2, 1), 1}, "FASTCALL2K 12 R2 K1 L4 [1.5]\n"},
        {{wordABC(VOP_FASTCALL3, 12, 2, 1), 0x0605}, "FASTCALL3 12 R2 R5 R6 L4\n"},
        {{wordABC(VOP_CAPTURE, VCAP_VAL, 2, 0)}, "CAPTURE VAL R2\n"},
        {{wordABC(VOP_CAPTURE, VCAP_REF, 2, 0)}, "CAPTURE REF R2\n"},
        {{wordABC(VOP_CAPTURE, VCAP_UPVAL, 2, 0)}, "CAPTURE UPVAL U2\n"},
        {{wordABC(VOP_CAPTURE, 3, 2, 0)}, "CAPTURE  R2\n"},
        {{wordAD(VOP_JUMPXEQKNIL, 1, 3), 0}, "JUMPXEQKNIL R1 L4\n"},
        {{wordAD(VOP_JUMPXEQKNIL, 1, 3), 0x80000000}, "JUMPXEQKNIL R1 L4 NOT\n"},
        {{wordAD(VOP_JUMPXEQKB, 1, 3), 1}, "JUMPXEQKB R1 1 L4\n"},
        {{wordAD(VOP_JUMPXEQKB, 1, 3), 0x80000000}, "JUMPXEQKB R1 0 L4 NOT\n"},
        {{wordAD(VOP_JUMPXEQKN, 1, 3), 1}, "JUMPXEQKN R1 K1 L4 [1.5]\n"},
        {{wordAD(VOP_JUMPXEQKN, 1, 3), 0x80000001}, "JUMPXEQKN R1 K1 L4 NOT [1.5]\n"},
        {{wordAD(VOP_JUMPXEQKS, 1, 3), 0x80000000}, "JUMPXEQKS R1 K0 L4 NOT ['hi']\n"},
        {{wordABC(VOP_NEWCLASSMEMBER, 1, 0, 3), 0}, "NEWCLASSMEMBER R1 R3 ['hi']\n"},
        {{wordAD(VOP_CMPPROTO, 1, 3), 7}, "CMPPROTO R1 #7 L4\n"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // dumpInstruction gets only a pointer, so a missing AUX word would be read from past the
        // vector. The fatal check of the word count comes first for that reason.
        ASSERT_EQ(c.words.size(), size_t(getOpLength(VornOpcode(INSN_OP(c.words[0])))));

        // The prefix must survive: dumpInstruction appends to the string and does not replace it.
        std::string text = "prefix ";
        b.dumpInstruction(c.words.data(), text, label);
        EXPECT_EQ(text, std::string("prefix ") + c.text);
    }
}

TEST_F(ListingFixture, Constants)
{
    struct Case
    {
        int32_t k;
        std::string text;
        bool formatTables = true;
    };

    // The lengths lie around the limit of 32 printed characters: 31 prints whole, 32 already gets
    // the dots though nothing is cut, and 40 is cut to 32.
    std::string plain31(31, 'a');
    std::string plain32(32, 'a');
    std::string plain40(40, 'b');
    // The limit counts source bytes, not printed ones: the tab and 31 of the 39 letters are kept,
    // and the tab then prints as four characters.
    std::string controlLong = "\t" + std::string(39, 'c');

    int32_t x = b.addConstantString(sref("x"));
    int32_t y = b.addConstantString(sref("y"));
    int32_t z = b.addConstantString(sref("z"));
    int32_t print = b.addConstantString(sref("print"));

    // Slot 0 points to K1, so 'x' prints with = 1.5. The -1 in slot 1 means a key without a value,
    // so 'y' prints only its #0.
    BytecodeBuilder::TableShape withValues = shapeOf({x, y});
    withValues.constants[0] = 1;
    withValues.constants[1] = -1;
    withValues.hasConstants = true;

    BytecodeBuilder::ClassShape point;
    point.name = b.addConstantString(sref("Point"));
    point.properties = {x, y};
    point.methods = {z};

    // A braced list is evaluated from left to right, so all constants are added before the loop
    // dumps the first. The number after # is a key's slot: 'z' has slot 3 of 4, which falls to 3
    // mod 2 = 1 in a table of two, where 'x' already sits, hence the conflict mark. Doubles print
    // with up to 17 significant digits and vector components with up to 9. A vector's fourth
    // component is left out when it is 0.
    const Case cases[] = {
        {b.addConstantNil(), "nil"},
        {b.addConstantBoolean(true), "true"},
        {b.addConstantBoolean(false), "false"},
        {1, "1.5"},
        {b.addConstantNumber(0.1), "0.10000000000000001"},
        {b.addConstantNumber(-0.0), "-0"},
        {b.addConstantInteger(-7), "-7"},
        {b.addConstantInteger(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {b.addConstantVector(1, 2.5f, -3, 0), "1, 2.5, -3"},
        {b.addConstantVector(1, 2, 3, 4), "1, 2, 3, 4"},
        {b.addConstantVector(0.1f, 0, 0, 0), "0.100000001, 0, 0"},
        {0, "'hi'"},
        {b.addConstantString({plain31.data(), plain31.size()}), "'" + plain31 + "'"},
        {b.addConstantString({plain32.data(), plain32.size()}), "'" + plain32 + "'..."},
        {b.addConstantString({plain40.data(), plain40.size()}), "'" + plain40.substr(0, 32) + "'..."},
        {b.addConstantString(sref("a\nb")), "'a\\x0Ab'"},
        {b.addConstantString({controlLong.data(), controlLong.size()}), "'\\x09" + std::string(31, 'c') + "'..."},
        {4, "math.abs"},
        {b.addImport(BytecodeBuilder::getImportId(print)), "print"},
        {b.addImport(BytecodeBuilder::getImportId(x, y, z)), "x.y.z"},
        {5, "'inner'"},
        {b.addConstantTable(shapeOf({x, y})), "{['x'] #1, ['y'] #0} sizenode=2"},
        {b.addConstantTable(shapeOf({x, z})), "{['x'] #1, ['z'] #1 (conflict)} sizenode=2"},
        {b.addConstantTable(shapeOf({x, y, z})), "{['x'] #1, ['y'] #0, ['z'] #3} sizenode=4"},
        {b.addConstantTable(withValues), "{['x'] = 1.5 #1, ['y'] #0} sizenode=2"},
        {b.addConstantTable(shapeOf({})), "{} sizenode=0"},
        {b.addConstantTable(shapeOf({x, y})), "{...}", false},
        {b.addClassShape(point), "class Point (props: 2, methods: 1)"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(constant(c.k, c.formatTables), c.text);
    }
}

// A closure constant prints the debug name of its function. K5 gives 'inner' in quotes, but a
// function without a name gives an empty text, without quotes.
TEST_F(ListingFixture, ClosureOfAnUnnamedFunctionPrintsNothing)
{
    const uint32_t unnamed = 1; // the fixture's open function
    b.emitABC(VOP_RETURN, 0, 1, 0);
    b.endFunction(1, 0);

    b.beginFunction(0);
    EXPECT_EQ(constant(b.addConstantClosure(unnamed)), "");
}

// Builds a small function with types, constants, source, a local and a remark, then compares its
// listing, the dump of all functions, the type summary and the text at single instructions.
TEST(BytecodeListing, WholeFunction)
{
    BytecodeBuilder b;
    b.setDumpFlags(127);
    b.setDumpSource("local a = 1\r\nif a then\n  print(a)\nend\n");

    uint32_t id = b.beginFunction(0);
    b.setFunctionTypeInfo(std::string{char(VBT_FUNCTION), 1, char(VBT_NUMBER)});
    b.pushUpvalTypeInfo(VornBytecodeType(VBT_STRING | VBT_OPTIONAL_BIT));

    int32_t print = b.addConstantString(sref("print"));
    int32_t import = b.addImport(BytecodeBuilder::getImportId(print));

    b.setDebugLine(1);
    b.emitAD(VOP_LOADN, 0, 1);
    b.setDebugLine(2);
    b.emitAD(VOP_JUMPIFNOT, 0, 0);
    b.setDebugLine(3);
    // A remark belongs to the instruction emitted next, so it comes before GETIMPORT and prints
    // ahead of that instruction's source line.
    b.addDebugRemark("builtin %s", "print");
    b.emitAD(VOP_GETIMPORT, 1, int16_t(import));
    // The AUX word takes pc 3 for itself, which puts MOVE at 4, CALL at 5 and RETURN at 6.
    b.emitAux(BytecodeBuilder::getImportId(print));
    b.emitABC(VOP_MOVE, 2, 0, 0);
    b.emitABC(VOP_CALL, 1, 2, 1);
    b.setDebugLine(4);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    // The offset counts from the word after the jump, so from pc 1 to pc 6 it is 6 - 1 - 1 = 4.
    ASSERT_TRUE(b.patchJumpD(1, 6));

    b.pushDebugLocal(sref("a"), 0, 1, 7);
    b.pushLocalTypeInfo(VBT_NUMBER, 0, 1, 7);

    const std::string expected = "local 0: reg 0, start pc 1 line 2, end pc 6 line 4\n"
                                 "R0: number [argument]\n"
                                 "U0: string?\n"
                                 "R0: number from 1 to 7\n"
                                 "K0: 'print'\n"
                                 "K1: print\n"
                                 "    1: local a = 1\n"
                                 "1: LOADN R0 1\n"
                                 "    2: if a then\n"
                                 "2: JUMPIFNOT R0 L0\n"
                                 "REMARK builtin print\n"
                                 "    3:   print(a)\n"
                                 "3: GETIMPORT R1 1 [print]\n"
                                 "3: MOVE R2 R0\n"
                                 "3: CALL R1 1 0\n"
                                 "    4: end\n"
                                 "4: L0: RETURN R0 0\n";

    EXPECT_EQ(closeAndDump(b, id), expected);
    EXPECT_EQ(b.dumpEverything(), "Function 0 (?\?):\n" + expected + "\n");
    EXPECT_EQ(b.dumpTypeInfo(), "0: function(number)\n");

    struct Annotation
    {
        uint32_t pc;
        std::string text;
    };

    // Each text is what the listing prints at that pc, with remark, source line and label, but
    // without the locals, types and constants at the top. Pc 7 is one past the last word.
    const Annotation annotations[] = {
        {0, "    1: local a = 1\n1: LOADN R0 1\n"},
        {2, "REMARK builtin print\n    3:   print(a)\n3: GETIMPORT R1 1 [print]\n"},
        {3, ""}, // the AUX word has no text of its own
        {6, "    4: end\n4: L0: RETURN R0 0\n"},
        {7, ""},
    };

    for (const Annotation& a : annotations)
    {
        SCOPED_TRACE(a.pc);
        std::string text;
        b.annotateInstruction(text, id, a.pc);
        EXPECT_EQ(text, a.text);
    }

    b.setMainFunction(id);
    b.finalize();
    BlobReader::readChecked(b.getBytecode());
}

TEST(BytecodeListing, ForwardJumpGetsALabel)
{
    BytecodeBuilder b;
    b.setDumpFlags(BytecodeBuilder::DumpCode);
    uint32_t id = b.beginFunction(0);
    b.emitAD(VOP_JUMP, 0, 0);
    b.emitABC(VOP_LOADNIL, 0, 0, 0);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    ASSERT_TRUE(b.patchJumpD(0, 2));

    EXPECT_EQ(closeAndDump(b, id), "JUMP L0\nLOADNIL R0\nL0: RETURN R0 0\n");
}

// The code is five words long. The targets come to 0 + 1 + 100 = 101, 1 + 1 - 10 = -8, 2 + 1 +
// 1048576 = 1048579 and 3 + 200 + 2 = 205, all outside it, so the jumps print L-1 and no line gets
// a label.
TEST(BytecodeListing, TargetsOutsideTheCodeGetNoLabel)
{
    BytecodeBuilder b;
    b.setDumpFlags(BytecodeBuilder::DumpCode);
    uint32_t id = b.beginFunction(0);
    b.emitAD(VOP_JUMP, 0, 100);
    b.emitAD(VOP_JUMPBACK, 0, -10);
    b.emitE(VOP_JUMPX, 1 << 20);
    b.emitABC(VOP_FASTCALL, 1, 0, 200);
    b.emitABC(VOP_RETURN, 0, 1, 0);

    EXPECT_EQ(closeAndDump(b, id), "JUMP L-1\nJUMPBACK L-1\nJUMPX L-1\nFASTCALL 1 L-1\nRETURN R0 0\n");
}

// PREPVARARGS takes a word of code but gives no line, and its line number prefix goes with it. The
// listing and annotateInstruction have to agree on that.
TEST(BytecodeListing, PrepVarargsPrintsNothing)
{
    BytecodeBuilder b;
    b.setDumpFlags(BytecodeBuilder::DumpCode | BytecodeBuilder::DumpLines);
    uint32_t id = b.beginFunction(0, true);
    b.setDebugLine(1);
    b.emitABC(VOP_PREPVARARGS, 0, 0, 0);
    b.emitABC(VOP_RETURN, 0, 1, 0);

    EXPECT_EQ(closeAndDump(b, id), "1: RETURN R0 0\n");

    std::string text;
    b.annotateInstruction(text, id, 0);
    EXPECT_EQ(text, "");
    b.annotateInstruction(text, id, 1);
    EXPECT_EQ(text, "1: RETURN R0 0\n");
}

// The first row shows that lines, source, locals, remarks and types print nothing by themselves.
// The later rows pair the first four with code or with constants, where they do.
TEST(BytecodeListing, WhatTheFlagsSelect)
{
    struct Case
    {
        uint32_t flags;
        const char* text;
    };

    using B = BytecodeBuilder;
    const Case cases[] = {
        {B::DumpLines | B::DumpSource | B::DumpLocals | B::DumpRemarks | B::DumpTypes, ""},
        {B::DumpConstants, "K0: 'hi'\n"},
        {B::DumpConstants | B::DumpLocals, "local 0: reg 0, start pc 0 line 5, no live range\nK0: 'hi'\n"},
        {B::DumpCode, "LOADK R0 K0 ['hi']\n"},
        {B::DumpCode | B::DumpLines, "5: LOADK R0 K0 ['hi']\n"},
        {B::DumpCode | B::DumpRemarks, "REMARK note\nLOADK R0 K0 ['hi']\n"},
        {B::DumpCode | B::DumpSource, "    5: five\nLOADK R0 K0 ['hi']\n"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.flags);

        BytecodeBuilder b;
        b.setDumpFlags(c.flags);
        b.setDumpSource("1\n2\n3\n4\nfive");
        uint32_t id = b.beginFunction(0);
        b.setDebugLine(5);
        b.addDebugRemark("note");
        b.emitAD(VOP_LOADK, 0, int16_t(b.addConstantString(sref("hi"))));
        // Start and end are both pc 0, an empty range, hence "no live range".
        b.pushDebugLocal(sref("l"), 0, 0, 0);

        EXPECT_EQ(closeAndDump(b, id), c.text);
    }
}

TEST(BytecodeListing, TypeNames)
{
    BytecodeBuilder b;
    b.setDumpFlags(BytecodeBuilder::DumpCode | BytecodeBuilder::DumpTypes);
    // The first name registered belongs to VBT_TAGGED_USERDATA_BASE + 0, the type given to R1
    // below.
    b.addUserdataType("Vec");

    uint32_t typed = b.beginFunction(3);
    b.setFunctionTypeInfo(std::string{char(VBT_FUNCTION), 3, char(VBT_TABLE), char(VBT_INTEGER | VBT_OPTIONAL_BIT), char(VBT_ANY)});
    b.pushLocalTypeInfo(VornBytecodeType(VBT_TAGGED_USERDATA_BASE | VBT_OPTIONAL_BIT), 1, 0, 1);
    b.pushLocalTypeInfo(VBT_BUFFER, 2, 0, 1);
    b.emitABC(VOP_RETURN, 0, 1, 0);
    EXPECT_EQ(closeAndDump(b, typed),
        "R0: table [argument]\nR1: integer? [argument]\nR2: any [argument]\nR1: Vec? from 0 to 1\nR2: buffer from 0 to 1\nRETURN R0 0\n");

    b.beginFunction(0); // no type info: no line
    b.emitABC(VOP_RETURN, 0, 1, 0);
    b.endFunction(1, 0);

    b.beginFunction(0);
    // Type info with zero parameters differs from none: this function prints function(), while
    // function 1 is left out of the summary and its id is skipped.
    b.setFunctionTypeInfo(std::string{char(VBT_FUNCTION), 0});
    b.emitABC(VOP_RETURN, 0, 1, 0);
    b.endFunction(1, 0);

    EXPECT_EQ(b.dumpTypeInfo(), "0: function(table, integer?, any)\n2: function()\n");
}

// The offset of 40002 - 0 - 1 = 40001 is beyond the largest D, 32767, so expandJumps inserts two
// words before LOADNIL, and the remark has to move with it from pc 1 to pc 3. The first JUMP now
// goes to L1, L1 jumps back to L0, and the JUMPX there covers the distance.
TEST(BytecodeListing, RemarksFollowTheirInstructionThroughJumpExpansion)
{
    BytecodeBuilder b;
    b.setDumpFlags(BytecodeBuilder::DumpCode | BytecodeBuilder::DumpRemarks);
    uint32_t id = b.beginFunction(0);

    // 0: JUMP -> 40002 (beyond D), 1: LOADNIL with a remark, NOPs, 40002: RETURN
    b.emitAD(VOP_JUMP, 0, 0);
    b.addDebugRemark("here");
    b.emitABC(VOP_LOADNIL, 1, 0, 0);
    // LOADNIL leaves the count at 2, so 40000 NOPs follow and RETURN lands on pc 40002. NOPs print
    // nothing, which keeps the listing short.
    while (b.getInstructionCount() < 40002)
        b.emitABC(VOP_NOP, 0, 0, 0);
    b.emitABC(VOP_RETURN, 0, 1, 0);

    ASSERT_TRUE(b.patchJumpD(0, 40002));
    ASSERT_TRUE(b.expandJumps());

    EXPECT_EQ(closeAndDump(b, id),
        "JUMP L1\n"
        "L0: JUMPX L2\n"
        "L1: JUMP L0\n"
        "REMARK here\n"
        "LOADNIL R1\n"
        "L2: RETURN R0 0\n");
}

// dumpSourceRemarks goes by line numbers, not by code: no instruction is emitted and the function
// stays open. A remark becomes a comment line above its source line, with that line's indentation.
TEST(BytecodeListing, SourceRemarks)
{
    struct Remark
    {
        int line;
        const char* text;
    };

    struct Case
    {
        const char* name;
        const char* source;
        std::vector<Remark> remarks;
        const char* expected;
    };

    // In the last row the texts sort as unsigned bytes: B is 0x42, b is 0x62 and the accented
    // letter starts with 0xc3, which would come first if char were compared as signed.
    const Case cases[] = {
        {"sorted by text, duplicates once, indented like the line", "local x = 1\n  if x then\n\treturn\nend\n",
            {{2, "b"}, {3, "c"}, {2, "a"}, {2, "b"}}, "local x = 1\n  -- remark: a\n  -- remark: b\n  if x then\n\t-- remark: c\n\treturn\nend\n"},
        {"no line feed after the last line", "a\nb", {{2, "r"}}, "a\n-- remark: r\nb"},
        {"carriage returns are dropped", "a\r\n b\r\n", {{2, "r"}}, "a\n -- remark: r\n b\n"},
        {"a remark at line 0 holds back every other", "a\nb\n", {{0, "early"}, {1, "r"}}, "a\nb\n"},
        {"a remark past the source is not printed", "a", {{1, "r"}, {5, "late"}}, "-- remark: r\na"},
        {"byte order of the texts", "x", {{1, "b"}, {1, "B"}, {1, "\xc3\xa9"}}, "-- remark: B\n-- remark: b\n-- remark: \xc3\xa9\nx"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);

        BytecodeBuilder b;
        b.setDumpFlags(BytecodeBuilder::DumpSource | BytecodeBuilder::DumpRemarks);
        b.setDumpSource(c.source);
        b.beginFunction(0);
        for (const Remark& r : c.remarks)
        {
            b.setDebugLine(r.line);
            // The text goes through %s because addDebugRemark takes a format string.
            b.addDebugRemark("%s", r.text);
        }

        EXPECT_EQ(b.dumpSourceRemarks(), c.expected);
    }
}

TEST(BytecodeListing, RemarksNeedTheirFlag)
{
    BytecodeBuilder b;
    b.setDumpFlags(BytecodeBuilder::DumpSource);
    b.setDumpSource("a\nb");
    b.beginFunction(0);
    b.setDebugLine(1);
    b.addDebugRemark("dropped");

    EXPECT_EQ(b.dumpSourceRemarks(), "a\nb");
}
