#include "CompilerTestHelpers.h"

#include "Vorn/Ast.h"

using namespace Vorn;
using namespace Vorn::CompilerTest;

namespace
{

// Marks the locals whose names begin with "e_" as exported, as the export syntax would.
struct ExportMarker : AstVisitor
{
    bool visit(AstStatLocal* node) override
    {
        for (AstLocal* local : node->vars)
            local->isExported = strncmp(local->name.value, "e_", 2) == 0;

        return true;
    }
};

std::string compileExports(const std::string& source, std::string* error = nullptr)
{
    ScopedFlag<bool> exports(FFlag::VornExportValueSyntax, true);

    Allocator allocator;
    AstNameTable names(allocator);
    ParseResult result = Parser::parse(source.c_str(), source.size(), names, allocator);
    EXPECT_TRUE(result.errors.empty());

    ExportMarker marker;
    result.root->visit(&marker);

    BytecodeBuilder bcb;
    bcb.setDumpFlags(BytecodeBuilder::DumpCode);

    CompileOptions options;
    options.debugLevel = 0;

    try
    {
        compileOrThrow(bcb, result, names, options);
    }
    catch (const CompileError& e)
    {
        if (error)
            *error = std::to_string(e.getLocation().begin.line + 1) + ": " + e.what();
        return "";
    }

    EXPECT_NO_THROW(BlobReader::read(bcb.getBytecode()));
    return bcb.dumpEverything();
}

} // namespace

TEST(CompilerExport, TableIsCreatedAtTheFirstExportAndFrozenAtTheEnd)
{
    EXPECT_EQ(compileExports("local e_a, e_b = ...\nlocal c = e_a"), R"(Function 0 (??):
GETVARARGS R0 2
NEWTABLE R2 0 0
SETTABLEKS R0 R2 K0 ['e_a']
SETTABLEKS R1 R2 K1 ['e_b']
GETTABLEKS R3 R2 K0 ['e_a']
GETIMPORT R4 4 [table.freeze]
MOVE R5 R2
CALL R4 1 1
RETURN R4 1

)");
}

TEST(CompilerExport, NestedFunctionsReadTheTableAsAnUpvalue)
{
    EXPECT_EQ(compileExports("local e_a = ...\nfunction f() return e_a end"), R"(Function 0 (??):
GETUPVAL R0 0
GETTABLEKS R0 R0 K0 ['e_a']
RETURN R0 1

Function 1 (??):
GETVARARGS R0 1
NEWTABLE R1 0 0
SETTABLEKS R0 R1 K0 ['e_a']
NEWCLOSURE R2 P0
CAPTURE VAL R1
SETGLOBAL R2 K1 ['f']
GETIMPORT R2 4 [table.freeze]
MOVE R3 R1
CALL R2 1 1
RETURN R2 1

)");
}

// With 1024 string constants before them, the two names no longer fit an import id.
TEST(CompilerExport, FreezeIsReadAsFieldsWhenTheImportDoesNotFit)
{
    std::string source = "local e_a = ...\nlocal t = ...";

    for (int i = 0; i < 1100; ++i)
        source += "\nt.k" + std::to_string(i) + " = t";

    std::string listing = compileExports(source);

    EXPECT_EQ(listing.find("[table.freeze]"), std::string::npos);
    EXPECT_NE(
        listing.find("GETGLOBAL R3 K1102 ['table']\nGETTABLEKS R3 R3 K1101 ['freeze']\nMOVE R4 R1\nCALL R3 1 1\nRETURN R3 1\n"), std::string::npos)
        << listing.substr(listing.size() - 200);
}

TEST(CompilerExport, OnlyTopLevelStatementsExport)
{
    const char* const nested[] = {
        "do local e_a = 1 end",
        "if x then local e_a = 1 end",
        "while x do local e_a = 1 end",
        "function f() local e_a = 1 end",
    };

    for (const char* source : nested)
    {
        SCOPED_TRACE(source);

        std::string error;
        compileExports(source, &error);
        EXPECT_EQ(error, "1: 'export' may only be applied to top-level statements");
    }

    std::string error;
    EXPECT_NE(compileExports("local e_a = 1", &error), "");
    EXPECT_EQ(error, "");
}
