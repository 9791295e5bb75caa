#include "../../compiler/src/CompilerCore.h"

#include "CompilerTestHelpers.h"

#include "Vorn/Parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::Compile;

namespace
{

// A module compiled function by function at level 2, so the compiler's maps can be read between functions.
struct ModuleCompiler
{
    Allocator allocator;
    AstNameTable names{allocator};
    ParseResult result;

    BytecodeBuilder bytecode;
    CompileOptions options;
    std::unique_ptr<Compiler> compiler;

    // innermost first, as the compiler orders them
    std::vector<AstExprFunction*> functions;

    explicit ModuleCompiler(const std::string& source)
    {
        result = Parser::parse(source.data(), source.size(), names, allocator);
        EXPECT_TRUE(result.errors.empty()) << source;

        options.optimizationLevel = 2;
        compiler = std::make_unique<Compiler>(bytecode, options, names);

        Compiler& c = *compiler;
        AstStatBlock* root = result.root;

        trackValues(c.globals, c.variables, root);
        c.builtinsFold = &c.builtins;
        analyzeBuiltins(c.builtins, c.globals, c.variables, c.options, root, names);
        buildTableConstantMap(c.tableConstants, c.variables, root);
        foldConstants(c.constants, c.variables, c.localConstants, c.builtinsFold, false, nullptr, root, names, c.tableConstants, nullptr, nullptr);

        struct FunctionLister : AstVisitor
        {
            std::vector<AstExprFunction*>* functions;

            bool visit(AstExprFunction* node) override
            {
                node->body->visit(this);
                functions->push_back(node);
                return false;
            }
        } lister;

        lister.functions = &functions;
        root->visit(&lister);
    }

    void compile(size_t index)
    {
        uint8_t protoflags = 0;
        compiler->compileFunction(functions.at(index), protoflags);
    }

    static std::string where(AstNode* node)
    {
        return std::to_string(node->location.begin.line) + ":" + std::to_string(node->location.begin.column);
    }

    static std::string describe(const Constant& c)
    {
        switch (c.type)
        {
        case Constant::Type_Nil:
            return "nil";
        case Constant::Type_Boolean:
            return c.valueBoolean ? "true" : "false";
        case Constant::Type_Number:
            return std::to_string(c.valueNumber);
        default:
            return "type " + std::to_string(int(c.type));
        }
    }

    // Everything an inlined call or unrolled loop may change: known constants, local values, builtins and
    // the values locals are known to equal. Entries left without a value count as absent.
    std::string snapshot() const
    {
        const Compiler& c = *compiler;
        std::set<std::string> lines;

        for (const auto& [expr, value] : c.constants.allFolded())
            if (value.type != Constant::Type_Unknown)
                lines.insert("constant " + where(expr) + " " + describe(value));

        for (const auto& [local, value] : c.localConstants)
            if (value.type != Constant::Type_Unknown)
                lines.insert("local " + std::string(local->name.value) + " " + describe(value));

        for (const auto& [call, id] : c.builtins)
            if (id != 0)
                lines.insert("builtin " + where(call) + " " + std::to_string(id));

        for (const auto& [local, variable] : c.variables)
            lines.insert("variable " + std::string(local->name.value) + (variable.init ? " init " + where(variable.init) : ""));

        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";

        return text;
    }
};

} // namespace

TEST(InlineBindings, MapsAreRestoredAfterInliningAndUnrolling)
{
    // f is inlined three times into g: with an unknown, with constant arguments and with a builtin for its
    // parameter; its body holds an unrolled loop, whose variable is bound in turn
    ModuleCompiler module(R"(
local function f(a, b)
    local c = a * b
    for i = 1, 2 do c += i end
    return c
end
local function apply(op, v) return op(v) end
local function g(x)
    local y = f(x, 3)
    local z = f(2, 3)
    local w = apply(math.abs, x)
    return y + z + w
end
)");

    ASSERT_EQ(module.functions.size(), 3u);
    module.compile(0);
    module.compile(1);

    std::string before = module.snapshot();
    module.compile(2);

    EXPECT_EQ(module.snapshot(), before);
    EXPECT_TRUE(module.compiler->inlineFrames.empty());
    EXPECT_TRUE(module.compiler->inlineBuiltins.empty());
}

TEST(InlineBindings, MapsAreRestoredWhenTheInlinedBodyThrows)
{
    // h already has 198 upvalues; the body of f needs four more, so compiling f in place inside h raises the
    // upvalue limit while f's parameters are bound and its frame is open
    std::string source = "local " + CompilerTest::repeat("a", 190, ", ") + " = ...\n";
    source += "local function f(x, y) return x + y + a186 + a187 + a188 + a189 end\n";
    source += "local function g(...)\n";
    source += "  local " + CompilerTest::repeat("b", 12, ", ") + " = ...\n";
    source += "  local function h()\n";
    source += "    local t = {" + CompilerTest::repeat("a", 186, ", ") + ", " + CompilerTest::repeat("b", 12, ", ") + "}\n";
    source += "    local r = f(t, 1)\n";
    source += "    return r\n";
    source += "  end\n";
    source += "end\n";

    ModuleCompiler module(source);

    ASSERT_EQ(module.functions.size(), 3u);
    module.compile(0);

    AstExprFunction* f = module.functions[0];
    std::string before = module.snapshot();

    try
    {
        module.compile(1);
        FAIL() << "the upvalue limit was not reached";
    }
    catch (const CompileError& e)
    {
        EXPECT_STREQ(e.what(), "Out of upvalue registers when trying to allocate a188: exceeded limit 200");
    }

    EXPECT_EQ(module.snapshot(), before);
    EXPECT_TRUE(module.compiler->inlineFrames.empty());
    EXPECT_TRUE(module.compiler->inlineBuiltins.empty());

    for (AstLocal* param : f->args)
    {
        SCOPED_TRACE(param->name.value);
        EXPECT_EQ(module.compiler->getLocalReg(param), -1);

        for (AstLocal* local : module.compiler->localStack)
            EXPECT_NE(local, param);
    }
}

TEST(InlineBindings, ParameterBoundToABuiltinCallsItFast)
{
    std::string listing = CompilerTest::compileListing(
        "local function apply(op, v) return op(v) end local x = ... local w = apply(math.abs, x) return w", CompilerTest::Levels{2});

    // the main function is listed last
    std::string main = listing.substr(listing.rfind("Function "));
    EXPECT_NE(main.find("FASTCALL1 "), std::string::npos) << listing;
    EXPECT_EQ(main.find("\nCALL "), main.rfind("\nCALL ")) << listing;
}
