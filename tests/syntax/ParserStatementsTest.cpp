/*
 * Pins how statements are parsed: which declaration a name resolves to, where blocks begin and
 * end, which message a mistake gives and how much of the tree survives it. Valid snippets go
 * through parseClean and are then walked by statement index; faulty ones go through firstError, or
 * through parse when the recovered tree matters too. Scope checks compare AstLocal pointers,
 * because a shadowing local has the same name as the one it hides. Tests that depend on a flag or
 * limit set it with ScopedFlag before parsing.
 */
#include "ParserFixture.h"

using namespace Vorn;
using namespace Vorn::ParserTest;

VORN_FASTINT(VornRecursionLimit)
VORN_FASTFLAG(VornExportValueSyntax)

namespace
{

class ParserStatements : public ParserFixture
{
protected:
    // Gives null for a null block, an index past the end or a statement of another type, so a test
    // can assert on the result without checking each step first. The index counts the block's
    // direct statements from zero; nested ones belong to their own block.
    template<typename T>
    T* statement(AstStatBlock* block, size_t index)
    {
        if (!block || index >= block->body.size)
            return nullptr;
        return block->body[index]->as<T>();
    }

    // Looks at the first right-hand value only, which is enough for assignments such as "y = x".
    // It gives null when the statement is not a plain assignment.
    AstExpr* assignedValue(AstStatBlock* block, size_t index)
    {
        AstStatAssign* assign = statement<AstStatAssign>(block, index);
        return assign ? assign->values[0] : nullptr;
    }
};

struct ErrorCase
{
    const char* source;
    const char* error;
};

TEST_F(ParserStatements, LocalsResolveToTheInnermostVisibleDeclaration)
{
    // Root indices: 0 and 1 are the two locals, 2 is the do block and 3 the last assignment.
    AstStatBlock* root = parseClean(R"(
        local x = x
        local x = 2
        do local x = 3; y = x end
        y = x
    )");
    ASSERT_TRUE(root);

    AstStatLocal* first = statement<AstStatLocal>(root, 0);
    AstStatLocal* second = statement<AstStatLocal>(root, 1);
    ASSERT_TRUE(first && second);

    // The value of "local x = x" sees the global: the new local comes into scope after it.
    EXPECT_TRUE(first->values[0]->is<AstExprGlobal>());
    // Redeclaring a name in the same block is allowed; the new local keeps a link to the one it
    // hides.
    EXPECT_EQ(second->vars[0]->shadow, first->vars[0]);

    AstStatBlock* inner = statement<AstStatBlock>(root, 2);
    ASSERT_TRUE(inner);
    AstExprLocal* innerUse = assignedValue(inner, 1)->as<AstExprLocal>();
    ASSERT_TRUE(innerUse);
    // The innermost x links to the second x, which links to the first, so the shadow chain runs
    // outward one declaration at a time.
    EXPECT_EQ(innerUse->local->shadow, second->vars[0]);

    // After the block the name means the outer local again.
    AstExprLocal* outerUse = assignedValue(root, 3)->as<AstExprLocal>();
    ASSERT_TRUE(outerUse);
    EXPECT_EQ(outerUse->local, second->vars[0]);
}

TEST_F(ParserStatements, UpvaluesAndFunctionDepths)
{
    AstStatBlock* root = parseClean(R"(
        local a = 1
        local f = function()
            local g = function() return a end
            return a
        end
    )");
    ASSERT_TRUE(root);

    AstExprFunction* f = statement<AstStatLocal>(root, 1)->values[0]->as<AstExprFunction>();
    ASSERT_TRUE(f);
    // Depth counts enclosing functions: the chunk is 0, f is 1 and g, nested in f, is 2.
    EXPECT_EQ(f->functionDepth, 1u);

    AstExprFunction* g = f->body->body[0]->as<AstStatLocal>()->values[0]->as<AstExprFunction>();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->functionDepth, 2u);

    // In f the first statement declares g and the second is the return, so the two uses of "a" sit
    // one function apart.
    AstExprLocal* inG = g->body->body[0]->as<AstStatReturn>()->list[0]->as<AstExprLocal>();
    AstExprLocal* inF = f->body->body[1]->as<AstStatReturn>()->list[0]->as<AstExprLocal>();
    ASSERT_TRUE(inG && inF);
    EXPECT_TRUE(inG->upvalue);
    EXPECT_TRUE(inF->upvalue);
    // The flag upvalue belongs to the use, while functionDepth belongs to the local and stays at
    // the depth where it was declared. That is why "a" is an upvalue in both f and g, but not in
    // the chunk itself, as the last check shows.
    EXPECT_EQ(inG->local->functionDepth, 0u);

    AstStatBlock* plain = parseClean("local a = 1\nb = a");
    EXPECT_FALSE(assignedValue(plain, 1)->as<AstExprLocal>()->upvalue);
}

TEST_F(ParserStatements, FunctionNamesAndSelf)
{
    AstStatBlock* root = parseClean("local function f() return f() end\nfunction a.b.c:d(x) return self, x end");
    ASSERT_TRUE(root);

    AstStatLocalFunction* local = statement<AstStatLocalFunction>(root, 0);
    ASSERT_TRUE(local);
    AstExprCall* recursive = local->func->body->body[0]->as<AstStatReturn>()->list[0]->as<AstExprCall>();
    ASSERT_TRUE(recursive);
    // A local function is in scope inside its own body, unlike the variable in "local x = x",
    // whose value still sees the global.
    EXPECT_EQ(recursive->func->as<AstExprLocal>()->local, local->name);

    AstStatFunction* method = statement<AstStatFunction>(root, 1);
    ASSERT_TRUE(method);
    EXPECT_EQ(shape(method->name), "a.b.c:d");
    // The debug name is the last part alone, although the name expression keeps the whole path.
    EXPECT_STREQ(method->func->debugName.value, "d");
    ASSERT_TRUE(method->func->self);
    AstStatReturn* ret = method->func->body->body[0]->as<AstStatReturn>();
    // The colon adds a self parameter that is held apart from args, so x is args[0] and not
    // args[1].
    EXPECT_EQ(ret->list[0]->as<AstExprLocal>()->local, method->func->self);
    EXPECT_EQ(ret->list[1]->as<AstExprLocal>()->local, method->func->args[0]);

    // Parameters leave scope with the function; the function's own local stays.
    AstStatBlock* after = parseClean("local function f(p) end\nx = p\ny = f");
    EXPECT_TRUE(assignedValue(after, 1)->is<AstExprGlobal>());
    EXPECT_TRUE(assignedValue(after, 2)->is<AstExprLocal>());
}

TEST_F(ParserStatements, LoopScopes)
{
    AstStatBlock* root = parseClean(R"(
        local i = 10
        for i = 1, i do x = i end
        for k, v in pairs(t) do x = k end
        repeat local done = true until done
    )");
    ASSERT_TRUE(root);

    AstStatFor* numeric = statement<AstStatFor>(root, 1);
    ASSERT_TRUE(numeric);
    // The bound names the outer i; the body the loop variable.
    EXPECT_EQ(numeric->to->as<AstExprLocal>()->local, statement<AstStatLocal>(root, 0)->vars[0]);
    EXPECT_EQ(assignedValue(numeric->body, 0)->as<AstExprLocal>()->local, numeric->var);
    // The loop variable counts as being inside the loop it belongs to, hence 1 rather than 0.
    EXPECT_EQ(numeric->var->loopDepth, 1u);

    AstStatForIn* generic = statement<AstStatForIn>(root, 2);
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic->vars.size, 2u);
    EXPECT_TRUE(generic->hasIn && generic->hasDo);

    // The until condition sees the body's locals.
    AstStatRepeat* repeat = statement<AstStatRepeat>(root, 3);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->condition->as<AstExprLocal>()->local, repeat->body->body[0]->as<AstStatLocal>()->vars[0]);
}

TEST_F(ParserStatements, BreakAndContinueNeedALoop)
{
    ParseResult topLevel = parse("break");
    ASSERT_EQ(topLevel.errors.size(), 1u);
    EXPECT_EQ(topLevel.errors[0].getMessage(), "break statement must be inside a loop");
    // The misplaced break is not thrown away: it is wrapped in an error statement, whose
    // messageIndex is the position of its message in the error list.
    AstStatError* error = topLevel.root->body[0]->as<AstStatError>();
    ASSERT_TRUE(error);
    ASSERT_EQ(error->statements.size, 1u);
    EXPECT_TRUE(error->statements[0]->is<AstStatBreak>());
    EXPECT_EQ(error->messageIndex, 0u);

    EXPECT_TRUE(parseClean("repeat continue until x"));
    // An if inside the loop does not hide the loop from the break.
    EXPECT_TRUE(parseClean("while x do if y then break end end"));
    // A function body starts afresh: the while outside it does not count for a continue inside.
    EXPECT_EQ(firstError("while x do local f = function() continue end end"), "continue statement must be inside a loop");
}

TEST_F(ParserStatements, StatementErrors)
{
    // The token after "got" is the first one that does not fit, so in "for i = 1 2 do end" the
    // missing comma shows up at the 2. The attribute rows have three different messages, depending
    // on whether the attribute stands before a statement, before a local or inside an expression.
    const ErrorCase cases[] = {
        {"x", "Incomplete statement: expected assignment or a function call"},
        {"x = 1;;", "Expected identifier when parsing expression, got ';'"},
        {"if x y = 1 end", "Expected 'then' when parsing if statement, got 'y'"},
        {"while x y = 1 end", "Expected 'do' when parsing while loop, got 'y'"},
        {"for i = 1 2 do end", "Expected ',' when parsing index range, got '2'"},
        {"for a, b of t do end", "Expected 'in' when parsing for loop, got 'of'"},
        {"for i = 1, 2 x() end", "Expected 'do' when parsing for loop, got 'x'"},
        {"a, b 1", "Expected '=' when parsing assignment, got '1'"},
        {"a, f() = 1, 2", "Assigned expression must be a variable or a field"},
        {"local 1 = 2", "Expected identifier when parsing variable name, got '1'"},
        {"function 1() end", "Expected identifier when parsing function name, got '1'"},
        {"function a.() end", "Expected identifier when parsing field name, got '('"},
        {"function a:() end", "Expected identifier when parsing method name, got '('"},
        {"@checked x = 1",
            "Expected 'function', 'local function', 'const function', 'declare function' or a function type declaration after attribute, but got "
            "'x' instead"},
        {"@checked local x = 1", "Expected 'function' after local declaration with attribute, but got 'x' instead"},
        {"x = @checked 1", "Expected 'function' declaration after attribute, but got '1' instead"},
    };

    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(firstError(c.source), c.error);
    }
}

TEST_F(ParserStatements, SemicolonsAndBlockEnds)
{
    AstStatBlock* root = parseClean("x = 1; y = 2");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->body[0]->hasSemicolon);
    // "x = 1;" takes columns 0 to 5 and the end is exclusive, so 6 means that the semicolon
    // belongs to the statement's range.
    EXPECT_EQ(root->body[0]->location.end, Position(0, 6));
    EXPECT_FALSE(root->body[1]->hasSemicolon);

    // A second ";" is a statement of its own, and not a complete one.
    ParseResult doubled = parse("x = 1;;");
    ASSERT_EQ(doubled.root->body.size, 2u);
    EXPECT_TRUE(doubled.root->body[1]->is<AstStatError>());

    // A return ends its block; what follows is where the function's "end" was expected.
    ParseResult result = parse("function f()\n  return 1\n  print(x)\nend");
    ASSERT_FALSE(result.errors.empty());
    EXPECT_EQ(result.errors[0].getMessage(), "Expected 'end' (to close 'function' at line 1), got 'print'");
    EXPECT_EQ(result.errors[0].getLocation().begin, Position(2, 2));
}

TEST_F(ParserStatements, IfChainsNestAndEndTogether)
{
    AstStatBlock* root = parseClean("if a then x() elseif b then y() else z() end");
    AstStatIf* outer = statement<AstStatIf>(root, 0);
    ASSERT_TRUE(outer);
    // An elseif is an AstStatIf placed directly in elseBody, with no block around it, so a walker
    // must accept either kind there.
    AstStatIf* nested = outer->elseBody->as<AstStatIf>();
    ASSERT_TRUE(nested);
    EXPECT_EQ(outer->location.end, nested->location.end);
    // The text is 44 characters long and the single "end" closes both ifs, so both ranges stop
    // after it.
    EXPECT_EQ(outer->location.end, Position(0, 44));
    ASSERT_TRUE(nested->elseBody->is<AstStatBlock>());
    EXPECT_TRUE(nested->elseBody->as<AstStatBlock>()->hasEnd);
}

TEST_F(ParserStatements, MissingEndPointsAtTheSuspect)
{
    // The misaligned "end" of the if is the likely culprit for the function left open.
    const char* source = "function f()\n"
                         "    if x then\n"
                         "    y()\n"
                         "  end\n";
    // The "end" at column 2 closes the if at column 4, which leaves the function at column 0 open
    // until the end of the text. The hint names "then" because that is the opener whose closer is
    // out of line.
    ParseResult result = parse(source);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].getMessage(), "Expected 'end' (to close 'function' at line 1), got <eof>; did you forget to close 'then' at line 2?");

    // Closers aligned with their openers give no hint.
    EXPECT_EQ(firstError("function f()\n  do\n  end\n"), "Expected 'end' (to close 'function' at line 1), got <eof>");

    // A local function is matched against the column of "local".
    EXPECT_EQ(firstError("x = 1 local function f()"), "Expected 'end' (to close 'function' at column 7), got <eof>");
}

TEST_F(ParserStatements, StrayTokenBeforeTheExpectedOneIsDropped)
{
    ParseResult result = parse("if x ) then y() end\nz()");
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].getMessage(), "Expected 'then' when parsing if statement, got ')'");
    // Once the ")" is dropped, "then" matches as usual, so the body gets its own "end" and z()
    // stays a separate statement outside the if.
    ASSERT_EQ(result.root->body.size, 2u);
    EXPECT_TRUE(result.root->body[0]->as<AstStatIf>()->thenBody->hasEnd);
}

TEST_F(ParserStatements, ConstDeclarations)
{
    ScopedFlag<bool> exportSyntax(FFlag::VornExportValueSyntax, true);

    // The number of values is not compared when the last one is a call, since a call may return
    // several: f() can fill both a and b.
    EXPECT_TRUE(parseClean("const a, b = f()"));
    EXPECT_TRUE(parseClean("const a = 1 local t = {} const f = function() end"));

    // Too few values, too many and none at all give the same message.
    for (const char* source : {"const a, b = 1", "const a = 1, 2", "const a"})
    {
        SCOPED_TRACE(source);
        EXPECT_EQ(firstError(source), "Missing initializer in const declaration");
    }

    // The variable is constant, not the table it holds, so writing a field is allowed.
    AstStatBlock* root = parseClean("const t = {}\nt.x = 1");
    EXPECT_TRUE(statement<AstStatLocal>(root, 0)->isConst);
    EXPECT_TRUE(statement<AstStatLocal>(root, 0)->vars[0]->isConst);

    EXPECT_EQ(firstError("const a = 1\na = 2"), "Variable 'a' is constant and may not be reassigned");
    // Compound assignment and a function statement also write to the variable, so both are refused
    // like a plain assignment. "function f.g()" below writes a field of f and passes.
    EXPECT_EQ(firstError("const a = 1\na += 2"), "Variable 'a' is constant and may not be reassigned");
    EXPECT_EQ(firstError("const f = 1\nfunction f() end"), "Variable 'f' is constant and may not be reassigned");
    EXPECT_TRUE(parseClean("const f = {}\nfunction f.g() end"));

    // Under this setting the same two lines still fail, but with the general message for an
    // invalid target.
    ScopedFlag<bool> noExportSyntax(FFlag::VornExportValueSyntax, false);
    EXPECT_EQ(firstError("const a = 1\na = 2"), "Assigned expression must be a variable or a field");
}

TEST_F(ParserStatements, CompoundAssignmentTakesOneValue)
{
    // Nothing separates the three statements: each takes one value, and the next name begins a new
    // statement.
    AstStatBlock* root = parseClean("x += 1 y ..= 'a' z //= 2");
    ASSERT_TRUE(root);
    AstStatCompoundAssign* add = statement<AstStatCompoundAssign>(root, 0);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->op, AstExprBinary::Add);
    EXPECT_EQ(statement<AstStatCompoundAssign>(root, 1)->op, AstExprBinary::Concat);
    EXPECT_EQ(statement<AstStatCompoundAssign>(root, 2)->op, AstExprBinary::FloorDiv);

    // The comma begins the next statement.
    ParseResult result = parse("x += 1, 2");
    ASSERT_FALSE(result.errors.empty());
    EXPECT_TRUE(result.root->body[0]->is<AstStatCompoundAssign>());
}

TEST_F(ParserStatements, CallOnTheNextLine)
{
    // As a statement it is still a call, with a warning.
    ParseResult statementCall = parse("f\n(g)()");
    ASSERT_EQ(statementCall.errors.size(), 1u);
    // Only the first 16 characters, the length of "Ambiguous syntax", are compared, so the rest of
    // the warning may change freely.
    EXPECT_EQ(statementCall.errors[0].getMessage().compare(0, 16, "Ambiguous syntax"), 0);
    EXPECT_TRUE(statementCall.root->body[0]->is<AstStatExpr>());
    // One statement means that both lines were read as f(g)().
    EXPECT_EQ(statementCall.root->body.size, 1u);

    // As a value the "(" starts no call.
    ParseResult valueCall = parse("local x = f\n(g)()");
    ASSERT_EQ(valueCall.errors.size(), 1u);
    EXPECT_TRUE(statement<AstStatLocal>(valueCall.root, 0)->values[0]->is<AstExprGlobal>());
    // The second line becomes a statement of its own, and x is given plain f.
    EXPECT_EQ(valueCall.root->body.size, 2u);
}

TEST_F(ParserStatements, ContextualWords)
{
    // These words are not reserved; what follows decides. "type =" and "type(" use a variable,
    // while "type T" starts an alias.
    AstStatBlock* root = parseClean("type = 1\ntype(x)\ncontinue = 2\nexport = 3");
    ASSERT_TRUE(root);
    EXPECT_TRUE(statement<AstStatAssign>(root, 0));
    EXPECT_TRUE(statement<AstStatExpr>(root, 1));

    AstStatBlock* alias = parseClean("type T = number");
    EXPECT_TRUE(statement<AstStatTypeAlias>(alias, 0));

    // An exported alias needs no export syntax for values.
    for (bool exportSyntax : {true, false})
    {
        ScopedFlag<bool> flag(FFlag::VornExportValueSyntax, exportSyntax);
        AstStatTypeAlias* exported = statement<AstStatTypeAlias>(parseClean("export type T = number"), 0);
        ASSERT_TRUE(exported);
        EXPECT_TRUE(exported->exported);
    }

    // The first "=" already makes type a variable, so the mistake is reported at the second one,
    // where a value should be.
    EXPECT_EQ(firstError("type = = 1"), "Expected identifier when parsing expression, got '='");
    EXPECT_EQ(firstError("type 1 = number"), "Expected identifier when parsing type name, got '1'");
    EXPECT_EQ(firstError("type T number"), "Expected '=' when parsing type alias, got 'number'");

    ScopedFlag<bool> noExportSyntax(FFlag::VornExportValueSyntax, false);
    // With the flag off, export is read as an ordinary name, and a name alone is not a statement.
    EXPECT_EQ(firstError("export function f() end"), "Incomplete statement: expected assignment or a function call");
}

TEST_F(ParserStatements, MultipleTargets)
{
    AstStatAssign* assign = statement<AstStatAssign>(parseClean("a, b.c, d[1] = 1, 2, 3"), 0);
    ASSERT_TRUE(assign);
    EXPECT_EQ(assign->vars.size, 3u);
    EXPECT_EQ(assign->values.size, 3u);

    ParseResult withCall = parse("a, f() = 1, 2");
    AstStatAssign* replaced = statement<AstStatAssign>(withCall.root, 0);
    ASSERT_TRUE(replaced);
    // The call is replaced by an error node at its own index in vars and kept inside that node.
    AstExprError* error = replaced->vars[1]->as<AstExprError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->expressions[0]->is<AstExprCall>());
}

TEST_F(ParserStatements, TopLevelReturnStatesItWasSeen)
{
    ScopedFlag<bool> exportSyntax(FFlag::VornExportValueSyntax, true);
    // The return inside f comes before the chunk's own return, and the two must not get in each
    // other's way.
    EXPECT_TRUE(parseClean("local function f() return 1 end\nreturn f"));
}

TEST_F(ParserStatements, NestedBlocksCountTowardTheLimit)
{
    ScopedFlag<int> limit(FInt::VornRecursionLimit, 50);

    std::string deep;
    for (int i = 0; i < 60; ++i)
        deep += "do ";
    // Every "do" gets its "end", which leaves the depth, 60 against a limit of 50, as the only
    // thing wrong.
    for (int i = 0; i < 60; ++i)
        deep += "end ";

    ParseResult result = parse(deep);
    // Going past the limit ends the whole parse, so there is no partial tree to look at.
    EXPECT_EQ(result.root, nullptr);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].getMessage(), "Exceeded allowed recursion depth; simplify your block to make the code compile");

    // Blocks one after another never nest.
    std::string flat;
    // 200 blocks is four times the limit; they pass because each one gives its level back at its
    // "end".
    for (int i = 0; i < 200; ++i)
        flat += "do end ";
    EXPECT_TRUE(parseClean(flat));

    std::string elseifs = "if a then";
    for (int i = 0; i < 60; ++i)
        elseifs += " elseif a then";
    elseifs += " end";
    // Each branch nests one level deeper; its condition is the first to cross the limit.
    EXPECT_EQ(firstError(elseifs), "Exceeded allowed recursion depth; simplify your expression to make the code compile");

    // A dotted function name counts one level for each field, so a long name can pass the limit
    // without any nested block.
    std::string fieldChain = "function a";
    for (int i = 0; i < 60; ++i)
        fieldChain += ".b";
    fieldChain += "() end";
    EXPECT_EQ(firstError(fieldChain), "Exceeded allowed recursion depth; simplify your function name to make the code compile");
}

} // namespace
