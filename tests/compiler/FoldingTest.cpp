/*
 * Checks which expressions, locals and table fields the compiler replaces by constants, and which
 * it has to leave to run time. Most tests fold a short source and compare the first returned value
 * as text: a prefix such as n: or s: gives the type, and "?" means that no value is known. Others
 * use Analysis to look into the maps of folded expressions and locals, to repeat or undo a pass,
 * or to fold statement by statement. A few compile whole modules and look at the listing or the
 * written blob.
 */
#include "FoldingTestHelpers.h"

#include "CompilerTestHelpers.h"

// The integer test switches this on. The flag for exported values, used further down, is declared
// in CompilerTestHelpers.h.
VORN_FASTFLAG(VornIntegerType2)

using namespace Vorn;
using namespace Vorn::FoldingTest;

namespace
{

struct SourceCase
{
    std::string source;
    // Not owned, so the text has to live until checkReturns returns. The c_str() of a temporary
    // inside the braced list does, because temporaries last until the end of the full expression.
    const char* expected; // the value of the first returned expression, as describe() writes it
};

void checkReturns(const std::vector<SourceCase>& cases)
{
    for (const SourceCase& c : cases)
    {
        // Some sources hold more than 4000 characters, so the failure message shows just the
        // start.
        SCOPED_TRACE(c.source.substr(0, 120));
        EXPECT_EQ(foldReturn(c.source), c.expected);
    }
}

} // namespace

// Results follow floating-point rules, including the sign of zero. Floor division rounds down, so
// -7 // 2 is -4, and a remainder takes the sign of the divisor: 7 % -3 is 7 - 9 = -2. A string
// operand is not converted to a number, so '1' + 1 is left alone.
TEST(Folding, NumberArithmetic)
{
    checkReturns({
        {"return 1 + 2 * 3 - 4", "n:3"},
        {"return -0", "n:-0"},
        {"return 0 * -1", "n:-0"},
        {"return 0 - 0", "n:0"},
        {"return 1 / 0", "n:inf"},
        {"return -1 / 0", "n:-inf"},
        {"return 1 / -0", "n:-inf"},
        {"return 0 / 0", "n:nan"},
        {"return 2 ^ 10", "n:1024"},
        {"return 2 ^ 0.5 * 2 ^ 0.5 == 2", "false"},
        {"return 7 // 2", "n:3"},
        {"return -7 // 2", "n:-4"},
        {"return 0 // -1", "n:-0"},
        {"return 1 // 0", "n:inf"},
        {"return 7 % -3", "n:-2"},
        {"return -7 % 3", "n:2"},
        {"return 5.5 % 2", "n:1.5"},
        {"return -5.5 % 2", "n:0.5"},
        {"return 1 % 0", "n:nan"},
        {"return 0.1 + 0.2", "n:0.30000000000000004"},
        // one rounding: a separate multiply and subtract would give 0.20000000000000018
        {"return 5.3 % 0.3", "n:0.20000000000000001"},
        {"return 1 + x", "?"},
        {"return x + 1", "?"},
        {"return '1' + 1", "?"},
        {"return -'1'", "?"},
        {"return #'abc'", "n:3"},
        {"return #''", "n:0"},
        {"return #{}", "?"},
    });
}

// An unknown operand does no harm if it would not be evaluated, as in `1 or f()`, but `false or
// f()` depends on the call. Just nil and false count as false, so 0 and '' are true. Strings fold
// under equality but not under ordering, and x == x stays open because x may be NaN.
TEST(Folding, ComparisonsAndLogic)
{
    checkReturns({
        {"return 1 < 2", "true"},
        {"return 2 <= 1", "false"},
        {"return 0 / 0 < 1", "false"},
        {"return 0 / 0 >= 0 / 0", "false"},
        {"return 0 / 0 == 0 / 0", "false"},
        {"return 0 / 0 ~= 0 / 0", "true"},
        {"return 0 == -0", "true"},
        {"return 'a' == 'a'", "true"},
        {"return 'a' == 'ab'", "false"},
        {"return 'a' < 'b'", "?"},
        {"return nil == false", "false"},
        {"return 1 == '1'", "false"},
        {"return nil == nil", "true"},
        {"return x == x", "?"},
        {"return nil and f()", "nil"},
        {"return false and f()", "false"},
        {"return 1 or f()", "n:1"},
        {"return false or f()", "?"},
        {"return f() or 1", "?"},
        {"return 1 and 2", "n:2"},
        {"return not nil", "true"},
        {"return not 0", "false"},
        {"return not ''", "false"},
        {"return if true then 1 else 2", "n:1"},
        {"return if nil then 1 elseif false then 2 else 3", "n:3"},
        {"return if x then 1 else 2", "?"},
    });
}

// An integer literal has a value and can be compared for equality, but arithmetic, negation and
// ordering are left to run time. 1i and 1 differ in type and so are unequal.
TEST(Folding, IntegersTakePartInNoArithmetic)
{
    ScopedFlag<bool> integers(FFlag::VornIntegerType2, true);

    checkReturns({
        {"return 5i", "i:5"},
        {"return 1i + 2i", "?"},
        {"return -1i", "?"},
        {"return 1i < 2i", "?"},
        {"return 1i == 1i", "true"},
        {"return 1i == 2i", "false"},
        {"return 1i == 1", "false"},
    });
}

// The limit applies to the length of the result: 4000 + 97 bytes is one too many, while 4000 + 96
// = 4096 still folds. Numbers are not turned into strings, so 1 .. 2 stays unfolded.
TEST(Folding, StringConcatenationUpToTheCap)
{
    std::string a4000 = "'" + std::string(4000, 'a') + "'";

    checkReturns({
        {"return 'a' .. 'b'", "s:ab"},
        {"return 'a' .. 'b' .. 'c'", "s:abc"},
        {"return '' .. 'x'", "s:x"},
        {"return 'x' .. ''", "s:x"},
        {"return '' .. x", "?"},
        {"return 1 .. 2", "?"},
        {"return " + a4000 + " .. '" + std::string(97, 'b') + "'", "?"},
    });

    // exactly 4096 bytes still fold
    EXPECT_EQ(foldReturn("return #(" + a4000 + " .. '" + std::string(96, 'b') + "')"), "n:4096");

    // embedded zero bytes are kept
    Analysis analysis("return 'a' .. '\\0b'");
    analysis.fold();
    Constant joined = analysis.valueOf(analysis.returned().data[0]);
    ASSERT_EQ(joined.type, Constant::Type_String);
    // Pointer and length are compared together, since reading up to the first zero byte would give
    // just "a". The escape is expanded by the parser of the source, not by C++.
    EXPECT_EQ(std::string(joined.valueString, joined.stringLength), std::string("a\0b", 3));
}

// Comparing the pointers checks identity, not content: the folded text has to be the very entry
// that the name table hands out for the same characters. A private copy with equal content would
// fail here.
TEST(Folding, FoldedStringsAreInterned)
{
    Analysis analysis("return 'a' .. 'b', `x{'y'}`");
    analysis.fold();

    AstArray<AstExpr*> list = analysis.returned();
    EXPECT_EQ(analysis.valueOf(list.data[0]).valueString, analysis.names.get("ab").value);
    EXPECT_EQ(analysis.valueOf(list.data[1]).valueString, analysis.names.get("xy").value);
}

// All parts have to be known strings, so the number in `n={1}` prevents folding. The limit is the
// same as for concatenation: 4090 + 6 bytes fold and 4090 + 7 do not. In the last row the inner
// string is abc, so the shift is 1 << 3 = 8.
TEST(Folding, InterpolatedStrings)
{
    checkReturns({
        {"return `a{'b'}c{'d'}`", "s:abcd"},
        {"return `plain`", "s:plain"},
        {"return `{''}`", "s:"},
        {"return `n={1}`", "?"},
        {"return `{x}`", "?"},
        {"local s = 'k'\nreturn `{s}={s}`", "s:k=k"},
        {"return `" + std::string(4090, 'a') + "{'bbbbbb'}`", ("s:" + std::string(4090, 'a') + "bbbbbb").c_str()},
        {"return `" + std::string(4090, 'a') + "{'bbbbbbb'}`", "?"},
        // parts and builtin arguments nest: an interpolation inside another, and between the arguments of a call
        {"return `<{`{'a'}b`}>`", "s:<ab>"},
        {"return string.byte(`{'a'}b`, 2)", "n:98"},
        {"return bit32.lshift(1, #`{'ab'}{'c'}`)", "n:8"},
    });
}

// Components fold one by one, and w takes part as well: negation turns it into -0, and it decides
// the last comparison. Floor division by 0.1 uses the divisor in single precision, which is
// slightly above 0.1, so 1 gives 9.99999985 and is rounded down to 9.
TEST(Folding, Vectors)
{
    // Three arguments leave w at zero, which is why dividing v by itself would compute 0 / 0
    // there.
    const std::string v = "local v = vector.create(1, 2, 3)\n";

    checkReturns({
        {v + "return v * v", "v:1,4,9,0"},
        {v + "return v + v", "v:2,4,6,0"},
        {v + "return v - v", "v:0,0,0,0"},
        {v + "return -v", "v:-1,-2,-3,-0"},
        {v + "return v * 2", "v:2,4,6,0"},
        {v + "return 2 * v", "v:2,4,6,0"},
        {v + "return v / 2", "v:0.5,1,1.5,0"},
        {v + "return v // 2", "v:0,1,1,0"},
        // each quotient in double precision: in single precision 1 / 0.1 and 0.5 / 0.1 round up to 10 and 5
        {"return vector.create(1, 0.5) // 0.1", "v:9,4,0,0"},
        // w would become NaN or infinite although both operands have w zero
        {v + "return v / v", "?"},
        {v + "return v / 0", "?"},
        {v + "return 2 / v", "?"},
        {v + "return v * math.huge", "?"},
        {v + "return v + 1", "?"},
        {v + "return v % v", "?"},
        {"return vector.create(2, 4, 6, 8) / vector.create(1, 2, 3, 4)", "v:2,2,2,2"},
        {v + "return v.x", "n:1"},
        {v + "return v.Y", "n:2"},
        {v + "return v.z", "n:3"},
        {v + "return v.w", "?"},
        {v + "return v.xy", "?"},
        {v + "return v == vector.create(1, 2, 3)", "true"},
        {v + "return v == vector.create(1, 2, 3, 1)", "false"},
    });
}

// A local folds when its initial value is known and nothing assigns to it later; after a = 2 even
// the new value is not tracked. Missing values are nil, unless the last one is a call or `...`,
// which may supply more. Surplus values do not matter.
TEST(Folding, ConstantLocals)
{
    checkReturns({
        {"local a = 1\nlocal b = a + 2\nreturn b", "n:3"},
        {"local a, b = 1\nreturn b", "nil"},
        {"local a\nreturn a", "nil"},
        {"local a, b = f()\nreturn b", "?"},
        {"local a, b = ...\nreturn b", "?"},
        // a parenthesised call gives one value, so the rest are nil
        {"local a, b = (f())\nreturn b", "nil"},
        {"local a = 1\na = 2\nreturn a", "?"},
        {"local a = 1, 2 + 3\nreturn a", "n:1"},
        {"local a = 'x'\nlocal function f() return a end\nreturn a .. a", "s:xx"},
    });
}

// Looks at both places where a pass records a local: the flag in variables and the value in
// locals. They have to agree, since b has a computable initial value of 3 but must show neither.
TEST(Folding, ConstantFlagsOfLocals)
{
    Analysis analysis("local a = 1\nlocal b = a + 2\nlocal c = f()\nlocal d, e = 1\nb = 5");
    analysis.fold();

    struct Expect
    {
        const char* name;
        bool constant;
        const char* value;
    } expected[] = {
        {"a", true, "n:1"},
        {"b", false, "?"}, // written later, so untouched
        {"c", false, "?"},
        {"d", true, "n:1"},
        {"e", true, "nil"},
    };

    for (const Expect& e : expected)
    {
        SCOPED_TRACE(e.name);
        AstLocal* local = analysis.local(e.name);
        ASSERT_TRUE(local);

        EXPECT_EQ(analysis.variables[local].constant, e.constant);

        // find leaves the map as it is, where indexing would add an entry. A local without an
        // entry reads the same as one with an unknown value.
        const Constant* value = analysis.locals.find(local);
        EXPECT_EQ(value ? describe(*value) : "?", e.value);
    }
}

// Fields fold if the constructor consists of distinct string keys with constant values;
// parentheses around it make no difference. A field that the constructor does not mention stays
// unknown and does not become nil.
TEST(Folding, ConstantTableFields)
{
    const std::string t = "local t = {x = 1, y = 'two', ['z'] = true}\n";

    checkReturns({
        {t + "return t.x", "n:1"},
        {t + "return t['y']", "s:two"},
        {t + "return t.z", "true"},
        {t + "return t.w", "?"},
        {t + "return t['']", "?"},
        {t + "return t.x + t.x", "n:2"},
        {"local t = (({x = 1}))\nreturn t.x", "n:1"},
        {"local t = {}\nreturn t.x", "?"},
        // constructors that don't account for every field
        {"local t = {1, x = 1}\nreturn t.x", "?"},
        {"local t = {x = 1, x = 2}\nreturn t.x", "?"},
        {"local t = {x = f()}\nreturn t.x", "?"},
        {"local t = {x = {}}\nreturn t.x", "?"},
        {"local t = {[1] = 1, x = 2}\nreturn t.x", "?"},
    });
}

// Anything that may reach the table, even later in the module, keeps its fields from folding.
TEST(Folding, EscapedTablesFoldNothing)
{
    // Without an escape t.x would fold to 1, so a "?" below shows that the use in between was
    // noticed.
    const std::string t = "local t = {x = 1}\n";

    // The uses stand between the declaration and the return. The names f, m and c are globals, so
    // nothing is known about what they do with the table. In the first case g is not even called,
    // yet the mere presence of f(t) in its body is enough.
    struct Case
    {
        const char* name;
        const char* use;
    } cases[] = {
        {"call argument in a later function", "local function g() f(t) end\n"},
        {"method call object", "t:m()\n"},
        {"field assigned", "t.x = 2\n"},
        {"key of an assignment", "m[t] = 1\n"},
        {"compound assignment of a field", "t.x += 1\n"},
        {"function stored in the table", "function t.f() end\n"},
        {"assigned to a global", "m = t\n"},
        {"initial value of another local", "local u = t\n"},
        {"value in a constructor", "local u = {t}\n"},
        {"key in a constructor", "local u = {[t] = 1}\n"},
        {"returned from a function", "local function g() return t end\n"},
        {"generic for value", "for k in t do end\n"},
        {"behind a group and a cast", "f((t :: any))\n"},
        {"either branch of an if-expression", "f(if c then 1 else t)\n"},
        {"either operand of or", "f(c or t)\n"},
        // a metamethod of the other operand or of the indexed table receives it
        {"arithmetic operand", "local u = m + t\n"},
        {"concatenation operand", "local u = m .. t\n"},
        {"comparison operand", "local u = m < t\n"},
        {"equality operand", "local u = m == t\n"},
        {"unary operand", "local u = -t\n"},
        {"length operand", "local u = #t\n"},
        {"key of an index read", "local u = m[t]\n"},
        {"value of a compound assignment", "m.y += t\n"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(foldReturn(t + c.use + "return t.x"), "?");
    }

    // reading its own fields is no escape
    EXPECT_EQ(foldReturn(t + "local u = t.x + 1\nlocal w = t['x']\nreturn t.x"), "n:1");

    // a value beyond the declared locals is evaluated and dropped, so nothing can hold the table
    EXPECT_EQ(foldReturn(t + "local u = 1, t\nreturn t.x"), "n:1");
}

// Modules that import an exported table can change its fields at any time.
TEST(Folding, ExportedTablesFoldNothing)
{
    // Has to be set before Analysis parses the source, which uses the export syntax.
    ScopedFlag<bool> exports(FFlag::VornExportValueSyntax, true);

    Analysis analysis("export local t = {x = 1}\nlocal u = {x = 2}\nexport function f() return t.x, u.x end");
    analysis.fold();

    AstStatBlock* root = analysis.parsed.root;
    // The return sits inside the exported function, so its list is reached through the last
    // top-level statement. The table u is not exported and serves as the control: its field still
    // folds to 2.
    AstStatLocalFunction* f = root->body.data[root->body.size - 1]->as<AstStatLocalFunction>();
    ASSERT_TRUE(f);

    AstArray<AstExpr*> list = f->func->body->body.data[0]->as<AstStatReturn>()->list;
    EXPECT_EQ(describe(analysis.valueOf(list.data[0])), "?");
    EXPECT_EQ(describe(analysis.valueOf(list.data[1])), "n:2");
}

// A library named in the options gets its member values from the callback. If the callback leaves
// the constant untouched, as for Lib.other, the member stays unknown.
TEST(Folding, LibraryMemberCallback)
{
    // The null pointer marks the end of the list.
    const char* known[] = {"Lib", nullptr};

    CompileOptions options;
    options.knownMemberLibraries = known;
    options.libraryMemberConstantCallback = [](const char* library, const char* member, CompileConstant* constant) {
        if (strcmp(library, "Lib") == 0 && strcmp(member, "size") == 0)
            setCompileConstantNumber(constant, 42);
    };

    Analysis analysis("return Lib.size, Lib.other, math.pi", options);
    analysis.fold();

    AstArray<AstExpr*> list = analysis.returned();
    EXPECT_EQ(describe(analysis.valueOf(list.data[0])), "n:42");
    EXPECT_EQ(describe(analysis.valueOf(list.data[1])), "?");
    // Computes pi instead of spelling out its digits, and passes it through describe so that both
    // sides are written with the same precision.
    EXPECT_EQ(describe(analysis.valueOf(list.data[2])), describe(Compile::cnumber(std::acos(-1.0))));

    Analysis without("return Lib.size, math.pi", options);
    // The same options with library members switched off: neither the callback nor the built-in
    // math.pi supplies a value.
    without.fold(false);
    EXPECT_EQ(describe(without.valueOf(without.returned().data[0])), "?");
    EXPECT_EQ(describe(without.valueOf(without.returned().data[1])), "?");
}

// Goes through the whole compiler, because the choice to fold library members is made there and
// not by a test argument. The digits of pi in the listing show whether math.pi was folded.
TEST(Folding, ReplacedLibraryKeepsEveryLibraryMemberUnfolded)
{
    const char* known[] = {"Lib", nullptr};

    // Compiles on its own because compileListing has no parameter for known libraries.
    auto listing = [&](const std::string& source) {
        BytecodeBuilder bcb;
        bcb.setDumpFlags(BytecodeBuilder::DumpCode);

        CompileOptions options;
        options.optimizationLevel = 2;
        options.knownMemberLibraries = known;
        compileOrThrow(bcb, source, options);
        return bcb.dumpEverything();
    };

    // math.pi folds while every library is the original one
    EXPECT_NE(listing("local x = Lib.size\nreturn math.pi").find("3.14159"), std::string::npos);

    // a replaced math must not fold to the original value, even though Lib still qualifies
    EXPECT_EQ(listing("math = {pi = 3}\nlocal x = Lib.size\nreturn math.pi").find("3.14159"), std::string::npos);
}

// One unknown argument in whatever position prevents folding, as the two calls of math.max show. A
// local alias of a builtin still folds, but assigning to the global math stops it. A method call
// such as s:sub is left alone where string.sub folds. "s:nil" is the string that type returns, not
// the value nil.
TEST(Folding, BuiltinCallsFoldOnlyWithAllArgumentsKnown)
{
    checkReturns({
        {"return math.abs(-2)", "n:2"},
        {"return math.max(1, 2, x)", "?"},
        {"return math.max(x, 1, 2)", "?"},
        {"return bit32.band(0xff, 0x0f) + 1", "n:16"},
        {"return string.len('abc' .. 'de')", "n:5"},
        {"local s = 'hello'\nreturn s:sub(2, 3)", "?"},
        {"return string.sub('hello', 2, 3)", "s:el"},
        {"return type({})", "?"},
        {"return type(nil), 1", "s:nil"},
        {"return typeof(vector.create(1, 2))", "?"},
        {"local abs = math.abs\nreturn abs(-3)", "n:3"},
        {"math = {}\nreturn math.abs(-3)", "?"},
        {"return math.abs(math.max(-5, -4))", "n:4"},
    });
}

// A literal has a value only once folding has run. Far more expressions than the filter in front of the map has
// bits share a bit with a folded one, and each must still answer for itself.
TEST(Folding, LiteralsAndCrowdedFilterAnswerExactly)
{
    // Builds 80000 items that alternate between a parenthesised nil, which folds, and the global
    // g, which does not.
    std::string source = "local t = {";
    for (int i = 0; i < 40000; ++i)
        source += "(nil), g, ";
    source += "}";

    Analysis analysis(source);
    AstExprTable* table = analysis.parsed.root->body.data[0]->as<AstStatLocal>()->values.data[0]->as<AstExprTable>();
    ASSERT_TRUE(table);

    AstExpr* literal = table->items.data[0].value->as<AstExprGroup>()->expr;
    // Asked before the pass, even a plain nil literal has no value yet.
    EXPECT_EQ(describe(analysis.valueOf(literal)), "?");

    analysis.fold();
    EXPECT_EQ(describe(analysis.valueOf(literal)), "nil");

    // Counts the mismatches instead of checking item by item, so a broken lookup gives one failure
    // and not thousands.
    size_t wrong = 0;
    // A group has to answer nil and a global "?". If a matching filter bit were taken as proof,
    // some of the globals would claim a value.
    for (const AstExprTable::Item& item : table->items)
        wrong += describe(analysis.valueOf(item.value)) != (item.value->is<AstExprGroup>() ? "nil" : "?");

    EXPECT_EQ(wrong, 0u);
}

// Passes over inlined bodies and unrolled loops bind locals with logs and are undone afterwards.
TEST(Folding, UndoingALoggedPassRestoresBothMaps)
{
    Analysis analysis("local k = 10\nlocal function f(p) local q = p * 2 return q + k, `{p}` end\nreturn f(3)");
    analysis.fold();

    // Both are copies, so the pass below cannot change what the maps are compared with at the end.
    auto exprsBefore = analysis.constants.allFolded();
    auto localsBefore = analysis.locals;

    AstLocal* p = analysis.local("p");
    AstLocal* q = analysis.local("q");
    ASSERT_TRUE(p && q);
    // The first pass knew nothing about p, so q was not entered. The logged pass will create this
    // entry, which tests undoing something that had no earlier state.
    EXPECT_FALSE(analysis.locals.contains(q));

    std::vector<Compile::ExprConstantChange> exprChanges;
    std::vector<Compile::LocalConstantChange> localChanges;

    // bind p as an inlined call with the argument 3 does
    localChanges.push_back({p, Constant{}, true});
    Constant three;
    three.type = Constant::Type_Number;
    three.valueNumber = 3;
    // This write bypasses the folder, which is why its old value was put into the log by hand.
    // Without that entry undoing would leave p at 3.
    analysis.locals[p] = three;

    AstStatLocalFunction* function = analysis.parsed.root->body.data[1]->as<AstStatLocalFunction>();
    ASSERT_TRUE(function);

    // Folds just the body of f, with p bound to 3, and adds the old values to both logs as it
    // goes. q becomes 3 * 2 = 6, and with k = 10 the sum q + k is known too.
    Compile::foldConstants(analysis.constants, analysis.variables, analysis.locals, &analysis.builtins, false, nullptr, function->func->body,
        analysis.names, analysis.tableConstants, &exprChanges, &localChanges);

    EXPECT_EQ(describe(analysis.locals[q]), "n:6");
    EXPECT_FALSE(exprChanges.empty());

    Compile::undoChanges(analysis.constants, exprChanges);
    Compile::undoChanges(analysis.locals, localChanges);

    // entries the pass created remain, but as unknown values
    for (const auto& [expr, value] : analysis.constants.allFolded())
    {
        // An expression without an entry in the snapshot has to read as unknown now; the others
        // need their earlier value back.
        const Constant* before = exprsBefore.find(expr);
        EXPECT_EQ(describe(value), before ? describe(*before) : "?");
    }

    for (const auto& [local, value] : analysis.locals)
    {
        const Constant* before = localsBefore.find(local);
        EXPECT_EQ(describe(value), before ? describe(*before) : "?");
    }

    // Undoing resets values but removes no entries, so the map may have grown and must not have
    // shrunk.
    EXPECT_EQ(analysis.constants.allFolded().size() >= exprsBefore.size(), true);
}

// A later pass that learns less than an earlier one must clear what the earlier one recorded.
TEST(Folding, LaterPassForgetsValuesItCannotConfirm)
{
    Analysis analysis("local function f(p) return p + 1 end");

    AstLocal* p = analysis.local("p");
    ASSERT_TRUE(p);

    Constant one;
    one.type = Constant::Type_Number;
    one.valueNumber = 1;
    // Binding the parameter before the first pass makes p + 1 fold to 2, which gives the next pass
    // something to forget.
    analysis.locals[p] = one;
    analysis.fold();

    AstStatLocalFunction* function = analysis.parsed.root->body.data[0]->as<AstStatLocalFunction>();
    AstExpr* sum = function->func->body->body.data[0]->as<AstStatReturn>()->list.data[0];
    EXPECT_EQ(describe(analysis.valueOf(sum)), "n:2");

    // Changes the entry in place, so p is still in the map but has no known value.
    analysis.locals[p].type = Constant::Type_Unknown;

    std::vector<Compile::ExprConstantChange> exprChanges;
    // Visiting the sum again has to overwrite the 2 with an unknown value and log the 2. Skipping
    // expressions without a result would leave the old constant behind.
    analysis.refold(function->func->body, &exprChanges);

    EXPECT_EQ(describe(analysis.valueOf(sum)), "?");

    // The log works in this direction as well: undoing brings back a value that the pass had
    // cleared.
    Compile::undoChanges(analysis.constants, exprChanges);
    EXPECT_EQ(describe(analysis.valueOf(sum)), "n:2");
}

// Only a first pass may skip binding a local to an unknown value: a later one must undo what an earlier one bound.
TEST(Folding, LaterPassUnbindsLocalsItCannotConfirm)
{
    Analysis analysis("local function f(p) local q = p return q end");

    AstLocal* p = analysis.local("p");
    AstLocal* q = analysis.local("q");
    ASSERT_TRUE(p && q);

    Constant one;
    one.type = Constant::Type_Number;
    one.valueNumber = 1;
    analysis.locals[p] = one;
    analysis.fold();

    // The first pass binds q through p, setting both the flag and the value. The second pass has
    // to withdraw both, since code that trusted either one would still use 1.
    EXPECT_TRUE(analysis.variables[q].constant);
    EXPECT_EQ(describe(analysis.locals[q]), "n:1");

    analysis.locals[p].type = Constant::Type_Unknown;

    AstStatLocalFunction* function = analysis.parsed.root->body.data[0]->as<AstStatLocalFunction>();
    analysis.refold(function->func->body);

    EXPECT_FALSE(analysis.variables[q].constant);
    EXPECT_EQ(describe(analysis.locals[q]), "?");
}

// The compiler folds a module one top-level statement at a time, generating code in between; what the earlier
// statements made known must reach the later ones exactly as in one walk over the whole module.
TEST(Folding, StatementByStatementMatchesOneWalk)
{
    // In these sources later statements depend on earlier ones through locals, table fields,
    // nested blocks and function bodies. The last one also has a write to d that comes after its
    // use in h, so d must already be treated as variable when the earlier statements are folded.
    const char* sources[] = {
        "local a = 1\nlocal b = a + 2\nlocal function f() return b * 2 end\nreturn b, f",
        "local t = {x = 1, y = 'y'}\nlocal u = t.x + 1\nlocal function g() return t.y .. u end\nreturn u, g",
        "local s = 'a'\ndo local s2 = s .. 'b' end\nif s == 'a' then local r = #s end\nreturn s .. s",
        "local m = math.max(1, 2)\nlocal n = math.pi\nreturn m + n",
        // a local written only in a later statement never folds
        "local c = 1\nlocal d = c\nlocal function h() return c + d end\nd = 3\nreturn c + 1, d",
    };

    for (const char* source : sources)
    {
        SCOPED_TRACE(source);
        Analysis analysis(source);
        analysis.fold();

        // The second run gets its own result maps but shares the variables, builtins and table
        // constants of the first, so the comparison is about how values pass between statements.
        Compile::ExprConstants constants;
        DenseHashMap<AstLocal*, Constant> locals{nullptr};
        Compile::ModuleFolder folder(
            constants, analysis.variables, locals, &analysis.builtins, true, nullptr, analysis.names, analysis.tableConstants);

        // Source order matters, because a statement can use just what the folder has recorded so
        // far.
        for (AstStat* stat : analysis.parsed.root->body)
            folder.fold(stat);

        // a later statement learnt something from an earlier one
        EXPECT_NE(describe(analysis.valueOf(analysis.returned().data[0])), "?");

        // Equal sizes together with the loop below show that the maps match: each entry of the
        // first is looked up in the second, and the size leaves no room for extra ones.
        EXPECT_EQ(constants.allFolded().size(), analysis.constants.allFolded().size());
        for (const auto& [expr, value] : analysis.constants.allFolded())
        {
            const Constant* other = constants.allFolded().find(expr);
            // A missing entry is written as "absent" to tell it apart from an entry whose value is
            // unknown.
            EXPECT_EQ(other ? describe(*other) : "absent", describe(value));
        }

        EXPECT_EQ(locals.size(), analysis.locals.size());
        for (const auto& [local, value] : analysis.locals)
        {
            const Constant* other = locals.find(local);
            EXPECT_EQ(other ? describe(*other) : "absent", describe(value)) << local->name.value;
        }
    }
}

// Checks no values, just that compiling succeeds and the result can be read back at levels 0, 1
// and 2. The sources mix folded results such as NaN, infinities, negative zero, vectors and joined
// strings with calls and branches that depend on them.
TEST(Folding, EveryLevelWritesAReadableBlob)
{
    const char* sources[] = {
        "return -0, 0 / 0, 1 / 0, 7 % -3, -7 // 2, 0 == -0, 0 / 0 ~= 0 / 0",
        "return 'a' .. 'b', `x{'y'}z`, #'abc', not nil, nil and f(), 1 or f()",
        "local v = vector.create(1, 2, 3)\nreturn v * 2, v / v, v.x, -v, typeof(v)",
        "local t = {x = 1, y = 'y'}\nlocal a, b = t.x, t['y']\nreturn a + 1, b .. b, t",
        "local x = ...\nreturn math.abs(x), math.max(x, 1), math.clamp(x, 1, 2), bit32.extract(x, 3, 4), select('#', ...)",
        "return math.pi, math.huge, math.max(1, 0 / 0), bit32.band(-1), string.char(), string.byte('A'), type(nil)",
        "local k = 3\nlocal function f(a) return a * k end\nfor i = 1, 4 do f(i) end\nreturn f(2)",
        "if 1 < 2 then print(1) elseif x then print(2) end\nwhile false do print(3) end\nreturn if true then 1 else f()",
    };

    for (const char* source : sources)
    {
        for (int level = 0; level <= 2; ++level)
        {
            // A blob that cannot be read is reported from inside compileListing, so the trace is
            // what names the source and the level.
            SCOPED_TRACE(std::string(source) + " at -O" + std::to_string(level));

            // compileListing reads every blob it writes back
            EXPECT_NO_THROW(CompilerTest::compileListing(source, {level, 1}));
        }
    }
}
