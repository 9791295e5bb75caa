#include "CompilerTestHelpers.h"

#include "Vorn/Bytecode.h"

VORN_FASTFLAG(DebugVornUserDefinedClasses)

using namespace Vorn;
using namespace Vorn::CompilerTest;

namespace
{

struct Compiled
{
    std::string listing;
    BlobReader::Blob blob;
};

// Parses with classes enabled; `classesWhenCompiling` sets the flag the compiler sees.
Compiled compileClasses(const std::string& source, bool exports = false, bool classesWhenCompiling = true)
{
    ScopedFlag<bool> classes(FFlag::DebugVornUserDefinedClasses, true);
    ScopedFlag<bool> exportSyntax(FFlag::VornExportValueSyntax, exports);

    Allocator allocator;
    AstNameTable names(allocator);
    ParseResult result = Parser::parse(source.c_str(), source.size(), names, allocator);
    EXPECT_TRUE(result.errors.empty()) << (result.errors.empty() ? "" : result.errors[0].getMessage());

    BytecodeBuilder bcb;
    bcb.setDumpFlags(BytecodeBuilder::DumpCode);

    CompileOptions options;
    options.debugLevel = 1;

    FFlag::DebugVornUserDefinedClasses.value = classesWhenCompiling;
    compileOrThrow(bcb, result, names, options);

    Compiled compiled;
    compiled.listing = bcb.dumpEverything();
    EXPECT_NO_THROW(compiled.blob = BlobReader::read(bcb.getBytecode()));
    return compiled;
}

const BlobReader::Function& mainFunction(const Compiled& compiled)
{
    return compiled.blob.functions.at(compiled.blob.mainFunction);
}

std::string stringConstant(const Compiled& compiled, const BlobReader::Function& f, uint32_t index)
{
    const BlobReader::Constant& k = f.constants.at(index);
    EXPECT_EQ(k.tag, 3) << "constant " << index << " is not a string";
    return std::string(compiled.blob.strings.at(k.id - 1));
}

} // namespace

TEST(Classes, PropertiesAndMethodsFormTheShape)
{
    Compiled compiled = compileClasses("class Point\npublic x\npublic y: number\nfunction len(self) return 1 end\nend");

    // name, properties, the method's closure and name, then the shape, whose index is patched into LOADKX
    EXPECT_EQ(compiled.listing, R"(Function 0 (len):
LOADN R1 1
RETURN R1 1

Function 1 (??):
LOADKX R0 K5 [class Point (props: 2, methods: 1)]
DUPCLOSURE R1 K3 ['len']
NEWCLASSMEMBER R0 R1 ['len']
RETURN R0 0

)");

    const BlobReader::Function& main = mainFunction(compiled);
    ASSERT_EQ(main.constants.size(), 6u);

    const BlobReader::Constant& shape = main.constants[5];
    EXPECT_EQ(shape.tag, 10);
    EXPECT_EQ(shape.id, 0u);
    EXPECT_EQ(shape.keys, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(shape.values, (std::vector<int32_t>{4}));
    EXPECT_EQ(stringConstant(compiled, main, 0), "Point");
    EXPECT_EQ(stringConstant(compiled, main, 4), "len");

    // after PREPVARARGS, LOADKX carries the shape index and NEWCLASSMEMBER the method name in their auxiliary words
    ASSERT_GE(main.code.size(), 6u);
    EXPECT_EQ(main.code[1], BlobReader::wordAD(VOP_LOADKX, 0, 0));
    EXPECT_EQ(main.code[2], 5u);
    EXPECT_EQ(main.code[4], BlobReader::wordABC(VOP_NEWCLASSMEMBER, 0, 0, 1));
    EXPECT_EQ(main.code[5], 4u);
}

TEST(Classes, EmptyClassStillHasAShape)
{
    Compiled compiled = compileClasses("class Empty end");

    EXPECT_EQ(compiled.listing, R"(Function 0 (??):
LOADKX R0 K1 [class Empty (props: 0, methods: 0)]
RETURN R0 0

)");

    const BlobReader::Constant& shape = mainFunction(compiled).constants.at(1);
    EXPECT_EQ(shape.tag, 10);
    EXPECT_TRUE(shape.keys.empty());
    EXPECT_TRUE(shape.values.empty());
}

// Methods are compiled after the class register is bound, so they capture the class.
TEST(Classes, MethodsSeeTheClassAndLaterStatementsUseItsRegister)
{
    Compiled compiled = compileClasses("class C\nfunction new() return C end\nfunction size() return 2 end\nend\nprint(C)");

    EXPECT_EQ(compiled.listing, R"(Function 0 (new):
GETUPVAL R0 0
RETURN R0 1

Function 1 (size):
LOADN R0 2
RETURN R0 1

Function 2 (??):
LOADKX R0 K4 [class C (props: 0, methods: 2)]
NEWCLOSURE R1 P0
CAPTURE VAL R0
NEWCLASSMEMBER R0 R1 ['new']
DUPCLOSURE R1 K2 ['size']
NEWCLASSMEMBER R0 R1 ['size']
GETIMPORT R1 6 [print]
MOVE R2 R0
CALL R1 1 0
RETURN R0 0

)");
}

TEST(Classes, NoCodeWithTheFlagOff)
{
    Compiled compiled = compileClasses("class Point\npublic x\nfunction f() end\nend", false, false);

    EXPECT_EQ(compiled.listing, R"(Function 0 (f):
RETURN R0 0

Function 1 (??):
RETURN R0 0

)");
}

// The export table exists from the class statement on and receives the class at the end, before it is frozen.
TEST(Classes, ExportedClassIsStoredIntoTheExportTable)
{
    Compiled compiled = compileClasses("export class P\npublic x\nend\nlocal y = P", true);

    EXPECT_EQ(compiled.listing, R"(Function 0 (??):
NEWTABLE R1 0 0
LOADKX R0 K2 [class P (props: 1, methods: 0)]
MOVE R2 R0
SETTABLEKS R0 R1 K0 ['P']
GETIMPORT R3 5 [table.freeze]
MOVE R4 R1
CALL R3 1 1
RETURN R3 1

)");
}

// The class reaches the export table only when the module ends, so a function called before then must
// not look it up there: it captures the class register like any other local.
TEST(Classes, FunctionsReadAnExportedClassFromItsRegister)
{
    Compiled compiled = compileClasses("export class P end\nlocal function get() return P end\nlocal q = get()", true);

    const std::string get = "Function 0 (get):\nGETUPVAL R0 0\nRETURN R0 1\n\n";
    EXPECT_EQ(compiled.listing.compare(0, get.size(), get), 0) << compiled.listing;
    EXPECT_NE(compiled.listing.find("CAPTURE VAL R0\n"), std::string::npos) << compiled.listing;
}
