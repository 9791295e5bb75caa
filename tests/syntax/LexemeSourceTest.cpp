#include "ParserFixture.h"

#include "../LuaCorpus.h"

#include <limits.h>

#include <sstream>

using namespace Vorn;
using namespace Vorn::ParserTest;
using namespace Vorn::LuaCorpus;

VORN_FASTINT(VornLexAheadMinBytes)
VORN_FASTINT(VornRecursionLimit)

namespace
{

// Every node the parser made, types included, with its place and the text of the names it holds.
struct TreeRecorder : AstVisitor
{
    std::ostringstream out;

    void record(AstNode* node)
    {
        const Location& l = node->location;
        out << node->classIndex << '@' << l.begin.line << ':' << l.begin.column << '-' << l.end.line << ':' << l.end.column;

        if (AstExprGlobal* global = node->as<AstExprGlobal>())
            out << ' ' << global->name.value;
        else if (AstExprLocal* local = node->as<AstExprLocal>())
            out << ' ' << local->local->name.value << (local->upvalue ? " up" : "");
        else if (AstExprConstantString* string = node->as<AstExprConstantString>())
            out << ' ' << std::string(string->value.data, string->value.size);
        else if (AstExprIndexName* index = node->as<AstExprIndexName>())
            out << ' ' << index->index.value;

        out << '\n';
    }

    bool visit(AstNode* node) override
    {
        record(node);
        return true;
    }

    bool visit(AstType* node) override
    {
        record(node);
        return true;
    }

    bool visit(AstTypePack* node) override
    {
        record(node);
        return true;
    }
};

// All that a parse gives, written out so that two parses can be compared.
std::string describe(const ParseResult& result)
{
    TreeRecorder tree;
    if (result.root)
        result.root->visit(&tree);

    std::ostringstream out;
    out << tree.out.str() << "lines " << result.lines << '\n';

    for (const ParseError& error : result.errors)
        out << "error " << error.getLocation().begin.line << ':' << error.getLocation().begin.column << ' ' << error.getMessage() << '\n';
    for (const Comment& comment : result.commentLocations)
        out << "comment " << comment.type << ' ' << comment.location.begin.line << ':' << comment.location.begin.column << '\n';
    for (const HotComment& hot : result.hotcomments)
        out << "hot " << hot.header << ' ' << hot.content << '\n';

    return out.str();
}

std::string parseAndDescribe(const std::string& source, bool lexAhead)
{
    ScopedFlag<int> threshold(FInt::VornLexAheadMinBytes, lexAhead ? 0 : INT32_MAX);

    Allocator allocator;
    AstNameTable names(allocator);

    ParseOptions options;
    options.captureComments = true;
    return describe(Parser::parse(source.data(), source.size(), names, allocator, options));
}

void expectSameParseAhead(const std::string& source)
{
    EXPECT_EQ(parseAndDescribe(source, true), parseAndDescribe(source, false)) << source.substr(0, 200);
}

std::string repeated(const std::string& text, size_t count)
{
    std::string result;
    for (size_t i = 0; i < count; ++i)
        result += text;
    return result;
}

// What the lexer keeps of its own state, comments that only a look past them reaches, the end of input read again
// and again, and sources longer than the lexer may run ahead: all come out as from a lexer on the parser's thread.
TEST(LexemeSource, ParsesAsTheLexerOnTheParsersThreadDoes)
{
    const std::string cases[] = {
        "",
        "-- only a comment",
        "--!strict\n--!optimize 2\nlocal a = 1 --!nonstrict trailing\n--[[ long ]] return a",
        "local s = `a{b}c{`d{e}`}f` .. `plain` .. `{x}`",
        "local s = `abc{d",
        "local s = `abc",
        "local s = `{`",
        "local x = 1 --[[ unfinished",
        "local t = { a --[[ one ]] -- two\n = 1, b = 2, [3] = 4, c }",
        "type T<U...> = (...string) -> U... export type V = { read x: number, write y: string, [string]: boolean }",
        "local function f<T>(x: T, ...: number): ...string return x end",
        "local x = f<<number>>(1) if x then return x elseif y then else end",
        "local a = 'unterminated\nlocal b = [[long\nstring]] return b",
        "for i = 1, 10 do end while true do break end repeat until false",
        "x = = 1",
        "f(",
        "local t = { a = ",
        "if x then",
        "local function",
        "return x.",
        "type T = ",
        "local t = { a " + repeated("--[[c]] ", 30000) + "= 1 }",
        repeated("local v = { 1, 'two', three = 3, [4] = `f{x}` } -- note\n", 5000),
        [] {
            std::string many;
            for (int i = 0; i < 20000; ++i)
                many += "local n" + std::to_string(i) + " = n" + std::to_string(i / 2) + "\n";
            return many;
        }(),
    };

    for (const std::string& source : cases)
        expectSameParseAhead(source);
}

// The Debian packages, when they could be fetched, add real code of every style.
// The lexer's brace stack at an unfinished interpolated string decides the error; the string ends at every place in a
// batch of tokens handed over, the last one included.
TEST(LexemeSource, BraceStackAtEveryPlaceInABatch)
{
    const char* const endings[] = {"local s = `abc{d", "local s = `abc", "local t = { `abc", "local t = { `a{ {b} }"};

    for (size_t filler = 0; filler < 300; ++filler)
        for (const char* ending : endings)
            expectSameParseAhead(repeated("x = 1 ", filler / 3) + repeated(";", filler % 3) + ending);
}

TEST(LexemeSource, CorpusParsesAsTheLexerOnTheParsersThreadDoes)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    ASSERT_FALSE(files.empty());

    if (std::optional<fs::path> unpacked = debianPackages())
        for (const fs::path& file : luaFilesUnder(*unpacked))
            files.push_back(file);

    for (const fs::path& file : files)
    {
        SCOPED_TRACE(file.string());
        expectSameParseAhead(readWhole(file));
    }
}

// A parse that stops early, at a fatal error, leaves the lexer running ahead to be stopped.
TEST(LexemeSource, StopsTheLexerWhenTheParseEndsEarly)
{
    ScopedFlag<int> recursionLimit(FInt::VornRecursionLimit, 50);

    std::string source = repeated("(", 200) + "1" + repeated(")", 200) + repeated(" x = 1", 100000);
    expectSameParseAhead(source);
}

// The names the lexer running ahead entered live in the parser's arena once the parse is over.
TEST(LexemeSource, NamesOutliveTheLexer)
{
    ScopedFlag<int> threshold(FInt::VornLexAheadMinBytes, 0);

    Allocator allocator;
    AstNameTable names(allocator);
    std::string source = "local alpha_name = beta_name";

    ParseResult result;
    {
        std::string copy = source;
        result = Parser::parse(copy.data(), copy.size(), names, allocator);
        copy.assign(copy.size(), '#');
    }

    ASSERT_TRUE(result.errors.empty());
    AstStatLocal* local = result.root->body.data[0]->as<AstStatLocal>();
    ASSERT_TRUE(local);
    EXPECT_STREQ(local->vars.data[0]->name.value, "alpha_name");
    EXPECT_STREQ(local->values.data[0]->as<AstExprGlobal>()->name.value, "beta_name");
    EXPECT_EQ(names.get("beta_name"), local->values.data[0]->as<AstExprGlobal>()->name);
}

} // namespace
