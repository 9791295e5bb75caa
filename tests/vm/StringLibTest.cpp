/*
 * Tests the string library mostly through tables of Lua expressions, each paired with the text its
 * results should render to. An expression is compiled into a chunk, run in a protected call and
 * turned into one line of text, so values and error messages are compared in the same way. Numbers
 * that must reach string.format exactly, as doubles or 64-bit integers, are pushed through the C
 * API instead. Every helper puts the stack back before it returns, which lets one test run many
 * cases on the same state.
 */
#include "ApiFixture.h"

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace
{

// Its members are public because expectCases, a free function, calls evaluate on the running test.
class StringLibTest : public ApiTest
{
public:
    void SetUp() override
    {
        // The base fixture has to run first, since L is used right after it. The base library is
        // opened as well because some cases call setmetatable, and the stack is cleared so that
        // each test starts from height zero.
        ApiTest::SetUp();
        lua_pushcfunction(L, luaopen_base, "luaopen_base");
        lua_call(L, 0, 0);
        lua_pushcfunction(L, luaopen_string, "luaopen_string");
        lua_call(L, 0, 0);
        lua_settop(L, 0);
    }

    // Runs "return <expression>" with the helper gm in scope and renders every result, or the
    // error message after "error: ".
    std::string evaluate(const std::string& expression)
    {
        // on the expression's line, so that error positions read line 1
        static const char kHelpers[] = "local function gm(s, p) local out = '' "
                                       "for a, b in string.gmatch(s, p) do out = out .. '[' .. a .. (b and (',' .. b) or '') .. ']' end "
                                       "return out end ";
        pushChunk(std::string(kHelpers) + "return " + expression);
        // Height of the stack below the chunk. The call removes the chunk and leaves its results
        // from top + 1 up, however many there are; a call without results, such as
        // string.byte('abc', 0), renders as an empty string, which differs from a returned ''
        // because strings are rendered in quotes.
        int top = lua_gettop(L) - 1;
        std::string rendered;
        if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
            rendered = "error: " + textAt(-1);
        else
            for (int i = top + 1; i <= lua_gettop(L); i++)
                rendered += (i > top + 1 ? " " : "") + render(i);
        // Drops results or error message alike, so the next expression starts at the same height.
        // The text has already been copied into rendered.
        lua_settop(L, top);
        return rendered;
    }

    // Gives each type its own look, so that a wrong type fails as surely as a wrong value: the
    // number 1 renders as 1 and the string as '1'. Types without a text form here, such as tables,
    // show their type name in angle brackets.
    std::string render(int idx)
    {
        switch (lua_type(L, idx))
        {
        case LUA_TNIL:
            return "nil";
        case LUA_TBOOLEAN:
            return lua_toboolean(L, idx) ? "true" : "false";
        case LUA_TNUMBER:
        {
            char buf[64];
            // Seventeen significant digits tell any two different doubles apart, while whole
            // numbers such as 97 still print without a fraction.
            snprintf(buf, sizeof(buf), "%.17g", lua_tonumber(L, idx));
            return buf;
        }
        case LUA_TSTRING:
            return "'" + textAt(idx) + "'";
        default:
            return "<" + std::string(lua_typename(L, lua_type(L, idx))) + ">";
        }
    }

    // string.format(form, value) for one number, or the error text.
    std::string formatNumber(const char* form, double value)
    {
        // Calls the library function directly, so the value arrives as the exact double and is not
        // written out and parsed again as source. The string table stays on the stack below the
        // function and its result, which is why the whole stack is cleared at the end, after the
        // text has been copied out.
        lua_getglobal(L, "string");
        lua_getfield(L, -1, "format");
        lua_pushstring(L, form);
        lua_pushnumber(L, value);
        std::string out = lua_pcall(L, 2, 1, 0) == LUA_OK ? textAt(-1) : "error: " + textAt(-1);
        lua_settop(L, 0);
        return out;
    }
};

// One expression and its rendered results. A doubled backslash reaches Lua as an escape, while a
// single one is resolved by the C++ compiler: '\\200' in the expression and \xC8 in the expected
// text are the same byte. The expected text ends at its first zero byte, so results that contain
// one are compared inside Lua and rendered as true.
struct Case
{
    const char* expression;
    const char* expected;
};

void expectCases(StringLibTest* test, const std::vector<Case>& cases)
{
    // A mismatch is reported with its expression and the loop goes on, so one run shows all the
    // failing cases of a table.
    for (const Case& c : cases)
        EXPECT_EQ(test->evaluate(c.expression), std::string(c.expected)) << c.expression;
}

// The results are the first and last position of the match, counted from 1, followed by the
// captures. An empty match at position p is reported as p and p - 1, hence 6 5 for an empty
// pattern at the end of 'hello'.
TEST_P(StringLibTest, FindMatchesPlainlyAndByPattern)
{
    // The start may be one past the end, so 6 works for 'hello' and 7 gives nil; -1 means position
    // 5, and -100 is clamped to 1. A true fourth argument makes '.' and '+' ordinary bytes. The
    // anchors are special only at the ends of the pattern, so '$b' finds a literal dollar sign at
    // 2.
    expectCases(this,
        {
            {"string.find('hello world', 'wor')", "7 9"},
            {"string.find('hello world', 'l')", "3 3"},
            {"string.find('hello', 'l', 4)", "4 4"},
            {"string.find('hello', 'l', 5)", "nil"},
            {"string.find('hello', '', 6)", "6 5"},
            {"string.find('hello', '', 7)", "nil"},
            {"string.find('hello', '', -1)", "5 4"},
            {"string.find('hello', 'h', -100)", "1 1"},
            {"string.find('a.b', '.', 1, true)", "2 2"},
            {"string.find('a.b', '%.')", "2 2"},
            {"string.find('a+b', '+', 1, true)", "2 2"},
            {"string.find('hello', '(l)(l)')", "3 4 'l' 'l'"},
            {"string.find('hello', '()ll()')", "3 4 3 5"},
            {"string.find('abc', '^b')", "nil"},
            {"string.find('abc', '^a')", "1 1"},
            {"string.find('abc', 'c$')", "3 3"},
            {"string.find('abc', 'b$')", "nil"},
            {"string.find('a$b', '$b')", "2 3"},
            {"string.find('abc', '[b-c]+')", "2 3"},
            {"string.find('a\\0b', '\\0b')", "2 3"},
            {"string.find('a\\0b', '%z')", "2 2"},
            // a special byte after a zero byte still makes it a pattern
            {"string.find('a\\0bbb', '\\0b*')", "2 5"},
            {"string.find('ab', 'b', 1, false)", "2 2"},
            {"string.find('', '')", "1 0"},
            {"string.find('', 'a')", "nil"},
            {"string.find('aXb', '%u', 2)", "2 2"},
        });
}

// Without captures the whole match is returned; with captures they come in the order their
// parentheses open, so '(x(y)z)%1' gives 'xyz' before 'y'. An empty capture '()' yields a position
// as a number, which is 3 for 'b()' in 'abc'.
TEST_P(StringLibTest, MatchReturnsCapturesOrTheWholeMatch)
{
    // %b counts nesting: in 'f(a(b)c)d' the depth goes 1, 2, 1, 0 and the match ends at the second
    // ')', while 'f(a(b' does not get back to 0 and fails. %f looks at the byte before the start
    // position too: from 2 in 'hello there' the 'h' before it is a word byte, so the first
    // frontier is at 'there'. The end of the text counts as a zero byte, which lets %f[%z] match
    // there.
    expectCases(this,
        {
            {"string.match('hello world', '%w+')", "'hello'"},
            {"string.match('hello world', '%w+', 6)", "'world'"},
            {"string.match('  trim  ', '^%s*(.-)%s*$')", "'trim'"},
            {"string.match('key = value', '(%w+)%s*=%s*(%w+)')", "'key' 'value'"},
            {"string.match('2024-01-15', '(%d+)-(%d+)-(%d+)')", "'2024' '01' '15'"},
            {"string.match('abc', '()')", "1"},
            {"string.match('abc', 'b()')", "3"},
            {"string.match('THE (quick) fox', '%((%a+)%)')", "'quick'"},
            {"string.match('f(a(b)c)d', '%b()')", "'(a(b)c)'"},
            {"string.match('no parens', '%b()')", "nil"},
            {"string.match('f(a(b', '%b()')", "nil"},
            {"string.match('[[x]]', '%b[]')", "'[[x]]'"},
            {"string.match('THE (quick) fox', '%f[%a]%a+')", "'THE'"},
            {"string.match('THE (quick) fox', '%f[%l]%a+')", "'quick'"},
            {"string.match('hello', '%w+%f[%z]')", "'hello'"},
            {"string.match('hello there', '%f[%w]%w+', 2)", "'there'"},
            {"string.match('abab', '(ab)%1')", "'ab'"},
            {"string.match('abba', '(a)(b)%2%1')", "'a' 'b'"},
            {"string.match('xyzxyz', '(x(y)z)%1')", "'xyz' 'y'"},
            {"string.match('abab', '()a%1')", "nil"},
            {"string.match('aaa', 'a-b')", "nil"},
            {"string.match('aaab', 'a-b')", "'aaab'"},
            {"string.match('aaab', '^a-')", "''"},
            {"string.match('aaa', 'a*')", "'aaa'"},
            {"string.match('bbb', 'a*')", "''"},
            {"string.match('aaa', 'a+')", "'aaa'"},
            {"string.match('bbb', 'a+')", "nil"},
            {"string.match('ab', 'a?b')", "'ab'"},
            {"string.match('b', 'a?b')", "'b'"},
            {"string.match('aab', 'a?ab')", "'aab'"},
            {"string.match('ab', 'a?ab')", "'ab'"},
            {"string.match('hello.world', '^(.-)%.(.*)$')", "'hello' 'world'"},
            {"string.match('_id9 rest', '[%a_][%w_]*')", "'_id9'"},
            {"string.match('a-b', '[a%-]+')", "'a-'"},
            {"string.match('a-z', '[a-]+')", "'a-'"},
            {"string.match(']]x', '[]]+')", "']]'"},
            {"string.match('^x', '[%^x]+')", "'^x'"},
            {"string.match('abc^', '[^a]+')", "'bc^'"},
            {"string.match('x^', '[x^]+')", "'x^'"},
            {"string.match('ABCdef', '%u+')", "'ABC'"},
            {"string.match('ABCdef', '%U+')", "'def'"},
            {"string.match(' \\t\\n x', '%s+')", "' \t\n '"},
            {"string.match('abc123def', '%d+')", "'123'"},
            {"string.match('abc123def', '%D+')", "'abc'"},
            {"string.match('0x1F!', '%x+')", "'0'"},
            {"string.match('1F!', '%x+')", "'1F'"},
            {"string.match('a,b;c', '%p')", "','"},
            {"string.match('\\1\\2ab', '%c+')", "'\1\2'"},
            {"string.match('~', '%g')", "'~'"},
            {"string.match(' ', '%g')", "nil"},
            {"string.match('a ', '%g%G')", "'a '"},
            // bytes from 128 up are in no class, and sets compare them as unsigned
            {"string.match('\\200\\201abc', '%a+')", "'abc'"},
            {"string.match('\\200', '[\\128-\\255]')", "'\xC8'"},
            {"string.match('a\\255', '[^\\1-\\127]')", "'\xFF'"},
            {"string.match('\\255', '%W')", "'\xFF'"},
            {"string.match('\\255', '%p')", "nil"},
            {"string.match('hello', '.-')", "''"},
            {"string.match('hello', '.-$')", "'hello'"},
            {"string.match('hello', '(h)(e)(l)(l)(o)')", "'h' 'e' 'l' 'l' 'o'"},
            {"string.match('hello', '((l)(l))')", "'ll' 'l' 'l'"},
            {"string.match('abc', 'a(.)c')", "'b'"},
            {"string.match('abc', '', 10)", "nil"},
            {"string.match('abc', '', 4)", "''"},
            {"string.match('abc', '$')", "''"},
            {"string.match('%', '%%')", "'%'"},
            {"string.match('a*', 'a%*')", "'a*'"},
            {"string.match('aaa', '^(a*)$')", "'aaa'"},
            {"string.match(12345, '%d%d')", "'12'"},
        });
}

// gm puts each match in brackets and joins a second capture with a comma. A caret is an ordinary
// byte here, so '^a' finds nothing in 'aa' but matches twice in '^a^a'.
TEST_P(StringLibTest, GmatchWalksEveryMatch)
{
    // An empty match is accepted right where the previous match ended, and the walk then moves on
    // by one byte. For 'a,b,,c' with '([^,]*)' that gives 'a', an empty match at the comma, 'b',
    // one empty match at each of the next two commas, 'c', and a last empty one at the end: seven
    // in all.
    expectCases(this,
        {
            {"gm('one two three', '%a+')", "'[one][two][three]'"},
            {"gm('a=1, b=2', '(%w+)=(%w+)')", "'[a,1][b,2]'"},
            {"gm('abc', '')", "'[][][][]'"},
            {"gm('abc', '%a*')", "'[abc][]'"},
            {"gm('aa', '^a')", "''"},
            {"gm('^a^a', '^a')", "'[^a][^a]'"},
            {"gm('xyz', '()')", "'[1][2][3][4]'"},
            {"gm('a1b2', '%a(%d)')", "'[1][2]'"},
            {"gm('', 'x')", "''"},
            {"gm('a,b,,c', '([^,]*)')", "'[a][][b][][][c][]'"},
        });
}

// The second result counts matches, including those left as they were: with {hello = 'HI'} only
// the first word changes, yet the count is 2. A nil or false from a table or function keeps the
// matched text. Tables are indexed by the first capture, or by the whole match if there is none,
// and %1 falls back to the whole match in the same way.
TEST_P(StringLibTest, GsubReplacesWithTextTablesAndFunctions)
{
    // For 'b*' in 'abc' there are four replacements: an empty match before 'a', the 'b' itself, an
    // empty one before 'c' and one at the end, giving '-a--c-'. In the long cases 1000 matches
    // grow by two bytes each, so 2000 bytes become 4000; with 'a()' the last two captures are 598
    // and 600, which is what the final nine bytes show.
    expectCases(this,
        {
            {"string.gsub('hello world', 'o', '0')", "'hell0 w0rld' 2"},
            {"string.gsub('hello', '', '-')", "'-h-e-l-l-o-' 6"},
            {"string.gsub('abc', '', '-')", "'-a-b-c-' 4"},
            {"string.gsub('abc', '%w', '%0%0')", "'aabbcc' 3"},
            {"string.gsub('abc', '%w', '%1')", "'abc' 3"},
            {"string.gsub('hello world', '(%w+)', '<%1>')", "'<hello> <world>' 2"},
            {"string.gsub('hello world', '%w+', '%%')", "'% %' 2"},
            {"string.gsub('abc', 'b', 'x', 0)", "'abc' 0"},
            {"string.gsub('abc', 'b', 'x', -1)", "'abc' 0"},
            {"string.gsub('aaa', 'a', 'b', 2)", "'bba' 2"},
            {"string.gsub('aaa', '^a', 'b')", "'baa' 1"},
            {"string.gsub('aaa', '^b', 'x')", "'aaa' 0"},
            {"string.gsub('abc', '^', 'x')", "'xabc' 1"},
            {"string.gsub('abc', '$', 'x')", "'abcx' 1"},
            {"string.gsub('abc', '.-', 'x')", "'xaxbxcx' 4"},
            {"string.gsub('abc', 'b*', '-')", "'-a--c-' 4"},
            {"string.gsub('a b c', ' ', '', 1)", "'ab c' 1"},
            {"string.gsub('hello', 'l+', 'L')", "'heLo' 1"},
            {"string.gsub('abc', '(a)(b)(c)', '%3%2%1')", "'cba' 1"},
            {"string.gsub('x', 'x', 5)", "'5' 1"},
            {"string.gsub(123, '2', 'x')", "'1x3' 1"},
            {"string.gsub('x = y', '()=()', '%1-%2')", "'x 3-4 y' 1"},
            {"string.gsub('a\\0b', '%z', '0')", "'a0b' 1"},
            {"string.gsub('hello world', '%w+', {hello = 'HI'})", "'HI world' 2"},
            {"string.gsub('hello world', '(%w)(%w*)', {h = 1, w = false})", "'1 world' 2"},
            {"string.gsub('hello', '.', {})", "'hello' 5"},
            {"string.gsub('ab', '%w', setmetatable({}, {__index = function(_, k) return k:upper() end}))", "'AB' 2"},
            {"string.gsub('abc', '%w', function(c) return c .. c end)", "'aabbcc' 3"},
            {"string.gsub('a=1', '(%w)=(%w)', function(k, v) return v .. k end)", "'1a' 1"},
            {"string.gsub('abc', '%w', function() end)", "'abc' 3"},
            {"string.gsub('abc', '%w', function() return 7 end)", "'777' 3"},
            // results past the builder's inline bytes, with replacements pushed above its block
            {"#string.gsub(string.rep('ab', 1000), 'a', function() return 'xyz' end)", "4000"},
            {"string.sub(string.gsub(string.rep('ab', 300), '(a)', {a = 'xyz'}), -8)", "'xyzbxyzb'"},
            {"string.sub(string.gsub(string.rep('ab', 300), 'a()', '%1.'), -9)", "'98.b600.b'"},
        });
}

// The prefix test:1: is the position of the calling chunk, so these messages also check that the
// error is raised at the caller's line.
TEST_P(StringLibTest, PatternErrorsNameTheirFault)
{
    // 'a)' separates the two entry points: find sees no byte that makes it a pattern and searches
    // for it as plain text, giving nil, while match runs it as a pattern and reports the stray
    // parenthesis. '(a%1)' is refused because capture 1 is still open where it is referred to. In
    // a replacement %1 is allowed without captures but %2 is not. The gmatch case calls the
    // iterator once so that the pattern is run.
    expectCases(this,
        {
            {"string.find('a', '[a')", "error: test:1: malformed pattern (missing ']')"},
            {"string.find('a', '[^')", "error: test:1: malformed pattern (missing ']')"},
            {"string.find('a', '[a%')", "error: test:1: malformed pattern (missing ']')"},
            {"string.find('a', '%')", "error: test:1: malformed pattern (ends with '%')"},
            {"string.find('a', '%b')", "error: test:1: malformed pattern (missing arguments to '%b')"},
            {"string.find('a', '%ba')", "error: test:1: malformed pattern (missing arguments to '%b')"},
            {"string.find('a', '%f')", "error: test:1: missing '[' after '%f' in pattern"},
            {"string.find('a', '%fa')", "error: test:1: missing '[' after '%f' in pattern"},
            {"string.find('a', '(a')", "error: test:1: unfinished capture"},
            {"string.match('a', '(a')", "error: test:1: unfinished capture"},
            {"string.find('a', 'a)')", "nil"},
            {"string.match('a', 'a)')", "error: test:1: invalid pattern capture"},
            {"string.find('aa', '(a)%2')", "error: test:1: invalid capture index %2"},
            {"string.find('a', '%0')", "error: test:1: invalid capture index %0"},
            {"string.find('aa', '(a%1)')", "error: test:1: invalid capture index %1"},
            {"string.gsub('abc', 'b', '%2')", "error: test:1: invalid capture index"},
            {"string.gsub('abc', '(b)', '%2')", "error: test:1: invalid capture index"},
            {"string.gsub('abc', 'b', '%x')", "error: test:1: invalid use of '%' in replacement string"},
            {"string.gsub('abc', 'b', 'x%')", "error: test:1: invalid use of '%' in replacement string"},
            {"string.gsub('abc', 'b', true)", "error: test:1: invalid argument #3 to 'gsub' (string/function/table expected, got boolean)"},
            {"string.gsub('abc', 'b')", "error: test:1: missing argument #3 to 'gsub' (string/function/table expected)"},
            {"string.gsub('abc', '%w', {a = true})", "error: test:1: invalid replacement value (a boolean)"},
            {"string.gsub('abc', '%w', function() return {} end)", "error: test:1: invalid replacement value (a table)"},
            {"string.gmatch('abc', '[')()", "error: test:1: malformed pattern (missing ']')"},
        });
}

// Each limit is tested on both sides, so a change of one in either direction fails: 199 optional
// items match and 200 are too complex, 32 captures are returned and 33 are refused. The braces
// collect the results in a table, whose length is the number of captures.
TEST_P(StringLibTest, MatcherLimitsHoldAtTheirEdges)
{
    expectCases(this,
        {
            // one nested entry per matching optional item
            {"#string.match(string.rep('a', 200), string.rep('a?', 199))", "199"},
            {"string.match(string.rep('a', 200), string.rep('a?', 200))", "error: test:1: pattern too complex"},
            {"#{string.match('x', string.rep('()', 32))}", "32"},
            {"string.match('x', string.rep('()', 33))", "error: test:1: too many captures"},
            {"string.find('x', string.rep('(x?)', 33))", "error: test:1: too many captures"},
            // failed captures give their slot back, so a pattern may try many in turn
            {"string.match(string.rep('b', 40), string.rep('(a?)', 20) .. 'b')", "'' '' '' '' '' '' '' '' '' '' '' '' '' '' '' '' '' '' '' ''"},
        });
}

// Kept at file level because the callback is a plain function with no argument for test data. It
// survives from one test run to the next, so the test sets it to zero itself.
int interruptsSeen = 0;

void stopAfterManyInterrupts(lua_State* L, int gc)
{
    // Calls with another gc value return before the increment, so they are neither counted nor
    // able to raise the error. The 10000th counted call falls through, and so would every later
    // one.
    if (gc != -1 || ++interruptsSeen < 10000)
        return;
    // The matcher runs inside a C function called from the script, where the thread cannot be
    // suspended, so raising an error is the way to get out.
    EXPECT_FALSE(lua_isyieldable(L));
    // Raised as a bare string, so no chunk position is put in front and the expected text is just
    // "stopped".
    lua_pushstring(L, "stopped");
    lua_error(L);
}

TEST_P(StringLibTest, InterruptStopsACatastrophicPattern)
{
    interruptsSeen = 0;
    lua_callbacks(L)->interrupt = stopAfterManyInterrupts;
    // Thirty 'a*' items can share out 40 letters in an enormous number of ways, and with no 'b' in
    // the text all of them would have to be tried. The test finishes only because the matcher
    // calls the interrupt while it backtracks.
    EXPECT_EQ(evaluate("string.find(string.rep('a', 40), string.rep('a*', 30) .. 'b')"), "error: stopped");
    // Exactly 10000 shows that the error ended the match at once, with no further counted calls
    // while it unwound.
    EXPECT_EQ(interruptsSeen, 10000);
    // Must go before the next expression: the count is already at the limit, so another counted
    // call would raise the error again. The last check then shows that matching still works after
    // the aborted run.
    lua_callbacks(L)->interrupt = nullptr;
    EXPECT_EQ(evaluate("string.find('xaab', 'a*b')"), "2 4");
}

// Covers positions outside the text, which are clamped and raise no error, and sizes or byte
// values out of range, which do raise one.
TEST_P(StringLibTest, SimpleFunctionsClampTheirPositions)
{
    // byte with -10 and 10 covers all of 'abc', and position 0 alone selects nothing. sub treats
    // start 0 as 1 and cuts an end of 100 to the length. The largest result of rep is 2^30 bytes,
    // so 'ab' fails at 2^29 + 1 repeats; 'abc' times 2^31 - 1 is 6442450941 bytes, more than 32
    // bits hold, and must still be refused. An empty string may be repeated any of these times
    // because its total stays 0. Case conversion leaves byte 200 alone.
    expectCases(this,
        {
            {"string.byte('abc', -10, 10)", "97 98 99"},
            {"string.byte('abc')", "97"},
            {"string.byte('abc', 2)", "98"},
            {"string.byte('abc', -1)", "99"},
            {"string.byte('abc', 0)", ""},
            {"string.byte('abc', 3, 2)", ""},
            {"string.byte('\\255\\0')", "255"},
            {"string.byte(string.rep('x', 10000), 1, -1)", "error: test:1: stack overflow (string slice too long)"},
            {"string.char(104, 105)", "'hi'"},
            {"string.char()", "''"},
            {"string.char(0, 255) == '\\0\\255'", "true"},
            {"string.char(256)", "error: test:1: invalid argument #1 to 'char' (invalid value)"},
            {"string.char(65, -1)", "error: test:1: invalid argument #2 to 'char' (invalid value)"},
            {"string.char(2^32)", "error: test:1: invalid argument #1 to 'char' (invalid value)"},
            {"string.sub('hello', 2)", "'ello'"},
            {"string.sub('hello', -3, -2)", "'ll'"},
            {"string.sub('hello', 0)", "'hello'"},
            {"string.sub('hello', 2, 100)", "'ello'"},
            {"string.sub('hello', 4, 2)", "''"},
            {"string.sub('hello', -100, -4)", "'he'"},
            {"string.sub('hello', 3, -100)", "''"},
            {"string.sub('hello', 2^40)", "''"},
            {"string.sub('hello')", "error: test:1: missing argument #2 to 'sub' (number expected)"},
            {"string.len('a\\0b')", "3"},
            {"string.upper('abc\\200xyz')", "'ABC\xC8XYZ'"},
            {"string.lower('ABC\\200XYZ')", "'abc\xC8xyz'"},
            {"string.reverse('abc')", "'cba'"},
            {"string.rep('ab', 3)", "'ababab'"},
            {"string.rep('ab', 0)", "''"},
            {"string.rep('', 2^31 - 1)", "''"},
            {"#string.rep('abc', 1000)", "3000"},
            {"string.rep('x', 2^30 + 1)", "error: test:1: resulting string too large"},
            {"string.rep('ab', 2^29 + 1)", "error: test:1: resulting string too large"},
            {"string.rep('abc', 2^31 - 1)", "error: test:1: resulting string too large"},
            {"('abc'):upper()", "'ABC'"},
            {"('x'):rep(3):len()", "3"},
        });
}

// A text with n separators gives n + 1 pieces, so 'a,b,' ends with an empty third one and an empty
// text is one empty piece. An empty separator is different: it cuts the text into single bytes, so
// an empty text then has no pieces.
TEST_P(StringLibTest, SplitKeepsEmptyPieces)
{
    // Separators are taken from the left and do not overlap. In 'a--b---c' the first two of the
    // three dashes are used up and the third stays with the last piece, '-c'; 'aaa' cut at 'aa'
    // leaves '' and 'a'.
    expectCases(this,
        {
            {"#string.split('a,b,')", "3"},
            {"string.split('a,b,')[3]", "''"},
            {"#string.split('')", "1"},
            {"string.split('')[1]", "''"},
            {"#string.split('abc', '')", "3"},
            {"string.split('abc', '')[3]", "'c'"},
            {"#string.split('', '')", "0"},
            {"#string.split('ab', 'abc')", "1"},
            {"string.split('ab', 'abc')[1]", "'ab'"},
            {"#string.split('abc', 'abc')", "2"},
            {"string.split('a--b---c', '--')[3]", "'-c'"},
            {"#string.split('aaa', 'aa')", "2"},
            {"string.split('aaa', 'aa')[2]", "'a'"},
        });
}

// The grid checks text, not the collector, so it runs only without collector steps.
class StringFormatGridTest : public StringLibTest
{
};

// The numeric conversions print exactly what the C library prints for the same directive.
TEST_P(StringFormatGridTest, FormatOfNumbersAgreesWithTheCLibrary)
{
    // Both zeros, values that need rounding, the smallest positive double, a very large one and
    // both infinities. With 7 flag sets, 4 widths, 6 precisions and 5 conversions, the 14 numbers
    // make 11760 directives.
    const double numbers[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.14159, 1e10, 1e-10, 123456789.123, -2.5, 1e300, 5e-324, INFINITY, -INFINITY};
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-+"};
    const char* widths[] = {"", "1", "12", "99"};
    const char* precisions[] = {"", ".", ".0", ".3", ".17", ".99"};
    const char conversions[] = {'e', 'E', 'f', 'g', 'G'};
    for (double n : numbers)
        for (const char* flag : flags)
            for (const char* width : widths)
                for (const char* precision : precisions)
                    for (char conversion : conversions)
                    {
                        std::string form = std::string("%") + flag + width + precision + conversion;
                        // The longest text comes from 1e300 with %f and 99 decimals: 301 digits, a
                        // point, 99 digits and perhaps a sign, 402 characters, so nothing is cut
                        // off here.
                        char expected[512];
                        snprintf(expected, sizeof(expected), form.c_str(), n);
                        // Stops at the first mismatch, since one wrong flag or width would
                        // otherwise be reported for thousands of combinations.
                        ASSERT_EQ(formatNumber(form.c_str(), n), expected) << form << " " << n;
                    }

    // integer conversions of integral values in range, with the "ll" the library inserts
    const double integers[] = {0, 1, -1, 255, -255, 2147483648.0, 9007199254740992.0, -9007199254740992.0};
    // The values include 2^31 and both signs of 2^53, so a conversion through a 32-bit integer
    // would show. All of them are exact as doubles, which keeps the cast for the C library free of
    // rounding.
    const char integerConversions[] = {'d', 'i', 'o', 'u', 'x', 'X'};
    for (double n : integers)
        for (const char* flag : flags)
            for (const char* width : {"", "20"})
                for (const char* precision : {"", ".5"})
                    for (char conversion : integerConversions)
                    {
                        std::string form = std::string("%") + flag + width + precision + conversion;
                        // The C library needs "ll" to read a 64-bit argument, whereas the Lua
                        // template is written without it. The cast in the call below is needed as
                        // well, because a variadic function takes the argument as it is passed.
                        std::string cform = std::string("%") + flag + width + precision + "ll" + conversion;
                        char expected[512];
                        snprintf(expected, sizeof(expected), cform.c_str(), (long long)n);
                        ASSERT_EQ(formatNumber(form.c_str(), n), expected) << form << " " << n;
                    }
}

// The integer conversions drop the fraction towards zero, so 3.9 and -3.9 give 3 and -3. Values
// out of range stop at the nearest limit: 2^64 prints as 18446744073709551615 with %u and
// 9223372036854775807 with %d, and a NaN prints as 0.
TEST_P(StringLibTest, FormatConvertsEveryKindOfArgument)
{
    // %* accepts any value and honours __tostring, while %s refuses a table even if it has that
    // metamethod. '%5%' is not an escaped percent sign but a directive, so it asks for an
    // argument. The last case adds 600 bytes, a field of 5, and 600 bytes with the two quotes of
    // %q, 1207 together.
    expectCases(this,
        {
            {"string.format('%5.2f', 3.14159)", "' 3.14'"},
            {"string.format('%d %d %i', 3.9, -3.9, 0.5)", "'3 -3 0'"},
            {"string.format('%x', -1)", "'ffffffffffffffff'"},
            {"string.format('%X %o', -2, -8)", "'FFFFFFFFFFFFFFFE 1777777777777777777770'"},
            {"string.format('%x %u', 2^63, 2^63 + 2^12)", "'8000000000000000 9223372036854779904'"},
            {"string.format('%u %d', 2^64, 2^64)", "'18446744073709551615 9223372036854775807'"},
            {"string.format('%d %d', -2^63, -1e300)", "'-9223372036854775808 -9223372036854775808'"},
            {"string.format('%d %x', 0/0, 0/0)", "'0 0'"},
            {"string.format('%5c|%-3c|', 65, 66)", "'    A|B  |'"},
            {"string.format('%c', 0) == '\\0'", "true"},
            {"string.format('%q', 'a\\n\"\\\\\\r\\0z')", "'\"a\\\n\\\"\\\\\\r\\000z\"'"},
            {"string.format('%q', 1.5)", "'\"1.5\"'"},
            {"string.format('%s|%5s|%-5s|%.2s', 'x', 'ab', 'ab', 'abc')", "'x|   ab|ab   |ab'"},
            {"#string.format('%5s', string.rep('x', 150))", "150"},
            {"#string.format('%.3s', string.rep('x', 150))", "3"},
            {"#string.format('%5s', string.rep('x', 99))", "99"},
            {"string.format('%s', 'a\\0b') == 'a\\0b'", "true"},
            {"string.format('%s %s', 1, 2.5)", "'1 2.5'"},
            {"string.format('%*|%*|%*|%*', nil, false, 1.5, 'str')", "'nil|false|1.5|str'"},
            {"string.format('%*', setmetatable({}, {__tostring = function() return 'T' end}))", "'T'"},
            {"string.format('%s', setmetatable({}, {__tostring = function() return 'T' end}))",
                "error: test:1: invalid argument #2 to 'format' (string expected, got table)"},
            {"string.format('%%|%5%|')", "error: test:1: missing argument #2"},
            {"string.format('')", "''"},
            {"string.format('a\\0b%d', 1) == 'a\\0b1'", "true"},
            {"string.format('%#x %#o %+d % d', 255, 8, 5, 5)", "'0xff 010 +5  5'"},
            {"string.format('%-+05d|', 7)", "'+7   |'"},
            {"string.format('%.0f %.0f %.0f', 0.5, 1.5, 2.5)", "'0 2 2'"},
            {"string.format('%g %g', 1e20, 1e-5)", "'1e+20 1e-05'"},
            {"string.format('%5.1s|', 'abc')", "'    a|'"},
            {"#string.format('%s%5d%q', string.rep('x', 600), 1, string.rep('y', 600))", "1207"},
        });
}

// Argument numbers count the template as #1, so the first value that is absent is #2.
TEST_P(StringLibTest, FormatErrorsNameTheirFault)
{
    // Up to five flag characters are accepted, repeated or not: '%-----d' prints 1 and a sixth
    // flag is refused. Width and precision may have two digits each, so 123 is too long in either
    // place. The '%*' directive allows neither flags nor a width.
    expectCases(this,
        {
            {"string.format('%d')", "error: test:1: missing argument #2"},
            {"string.format('%d %s', 1)", "error: test:1: missing argument #3"},
            {"string.format('%*')", "error: test:1: missing argument #2"},
            // a template ending inside a directive names no conversion byte
            {"string.format('%', 1)", "error: test:1: invalid option '%' to 'format'"},
            {"string.format('%-5', 1)", "error: test:1: invalid option '%' to 'format'"},
            {"string.format('%y', 1)", "error: test:1: invalid option '%y' to 'format'"},
            {"string.format('%a', 1)", "error: test:1: invalid option '%a' to 'format'"},
            {"string.format('%A', 1)", "error: test:1: invalid option '%A' to 'format'"},
            {"string.format('%5*', 1)", "error: test:1: '%*' does not take a form"},
            {"string.format('%-*', 1)", "error: test:1: '%*' does not take a form"},
            {"string.format('%------d', 1)", "error: test:1: invalid format (repeated flags)"},
            {"string.format('%-+ #0-d', 1)", "error: test:1: invalid format (repeated flags)"},
            {"string.format('%-----d', 1)", "'1'"},
            {"string.format('%-+ #0d', 1)", "'+1'"},
            {"string.format('%-+ #d', 1)", "'+1'"},
            {"string.format('%123d', 1)", "error: test:1: invalid format (width or precision too long)"},
            {"string.format('%.123f', 1)", "error: test:1: invalid format (width or precision too long)"},
            {"string.format('%d', 'x')", "error: test:1: invalid argument #2 to 'format' (number expected, got string)"},
            {"string.format('%s', {})", "error: test:1: invalid argument #2 to 'format' (string expected, got table)"},
            {"string.format('%f', nil)", "error: test:1: invalid argument #2 to 'format' (number expected, got nil)"},
        });
}

// Uses the separate 64-bit integer type, pushed from C, to show that such values are not converted
// to a double on their way to the text.
TEST_P(StringLibTest, FormatPrintsSixtyFourBitIntegersExactly)
{
    struct IntegerCase
    {
        const char* form;
        long long value;
        const char* expected;
    };
    // 9007199254740993 is 2^53 + 1, which no double can hold, so a detour through one would print
    // a different last digit. The unsigned conversions read the same bits without a sign:
    // INT64_MIN prints as 2^63 with %u. The hexadecimal value has 15 digits, so a zero-padded
    // width of 25 puts ten zeros in front.
    const IntegerCase cases[] = {
        {"%d", 9007199254740993LL, "9007199254740993"},
        {"%d", INT64_MIN, "-9223372036854775808"},
        {"%i", INT64_MAX, "9223372036854775807"},
        {"%x", -1, "ffffffffffffffff"},
        {"%u", INT64_MIN, "9223372036854775808"},
        {"%025X", 0x123456789abcdefLL, "0000000000123456789ABCDEF"},
        {"%o", 8, "10"},
        {"%*", -42, "-42"},
    };
    for (const IntegerCase& c : cases)
    {
        lua_getglobal(L, "string");
        lua_getfield(L, -1, "format");
        lua_pushstring(L, c.form);
        lua_pushinteger64(L, c.value);
        ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_OK) << textAt(-1);
        EXPECT_EQ(textAt(-1), c.expected) << c.form;
        lua_settop(L, 0);
    }
    // A floating-point directive does not convert an integer but refuses it. The message has no
    // test:1: in front because format is called straight from C, with no script line to name.
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "format");
    lua_pushstring(L, "%f");
    lua_pushinteger64(L, 1);
    ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "invalid argument #2 to 'format' (number expected, got integer)");
}

// Pack results as hexadecimal bytes, unpack results rendered, or the error.
TEST_P(StringLibTest, PackWritesTheseBytes)
{
    // The outer parentheses drop the count that gsub returns as its second result. '.' matches
    // zero bytes too, so each packed byte becomes two digits.
    static const char kHex[] =
        "local function hex(s) return (string.gsub(s, '.', function(c) return string.format('%02x', string.byte(c)) end)) end\n";
    auto packHex = [&](const std::string& args) {
        return evaluate("(function() " + std::string(kHex) + " return hex(string.pack(" + args + ")) end)()");
    };
    // hex owns its text because some expected values are built at run time from long runs of
    // zeros.
    struct PackCase
    {
        const char* args;
        std::string hex;
    };
    // Without a prefix the bytes are little-endian and unaligned, so 'b i' takes 5 bytes. '!4'
    // sets the largest alignment: in '!4 b i' three zero bytes follow the first one, and '!2 b i8'
    // pads by just one. 'Xi4' pads as an i4 would but writes no value. 'I9' with 2^63 stores 2^63
    // - 1 and a zero byte. 'c600' fills its whole size with zeros, 1200 hex digits, before the
    // last number.
    const PackCase cases[] = {
        {"'b', -1", "'ff'"},
        {"'B', 255", "'ff'"},
        {"'h', 0x1234", "'3412'"},
        {"'>h', 0x1234", "'1234'"},
        {"'<H =H >H', 1, 2, 3", "'010002000003'"},
        {"'i', -2", "'feffffff'"},
        {"'>i', -2", "'fffffffe'"},
        {"'i3', -2^23", "'000080'"},
        {"'>I3', 2^24 - 1", "'ffffff'"},
        {"'l', 1", "'0100000000000000'"},
        {"'>L', 2^53", "'0020000000000000'"},
        {"'j J T', -1, 1, 2", "'ffffffff0100000002000000'"},
        {"'i16', -1", "'ffffffffffffffffffffffffffffffff'"},
        {"'>i16', 1", "'00000000000000000000000000000001'"},
        {"'I9', 2^63", "'ffffffffffffff7f00'"},
        {"'f', 1.5", "'0000c03f'"},
        {"'>f', -2", "'c0000000'"},
        {"'>f', 1e300", "'7f800000'"},
        {"'>f', -1e39", "'ff800000'"},
        {"'d', 1", "'000000000000f03f'"},
        {"'>n', 1", "'3ff0000000000000'"},
        {"'c5', 'ab'", "'6162000000'"},
        {"'c0', ''", "''"},
        {"'s1', 'ab'", "'026162'"},
        {"'>s2', 'ab'", "'00026162'"},
        {"'s', ''", "'00000000'"},
        {"'z', 'ab'", "'616200'"},
        {"'x b x', 1", "'000100'"},
        {"'!4 b i', 1, 2", "'0100000002000000'"},
        {"'b i', 1, 2", "'0102000000'"},
        {"'!2 b i8', 1, 2", "'01000200000000000000'"},
        {"'!8 b d', 1, 0", "'01" + std::string(30, '0') + "'"},
        {"'!4 b Xi4 b', 1, 2", "'0100000002'"},
        {"'!4 b Xh b', 1, 2", "'010002'"},
        {"'!4 c1 i', 'a', 3", "'6100000003000000'"},
        {"'c600 >i2', '', 5", "'" + std::string(1200, '0') + "0005'"},
        {"' < > ', nil", "''"},
    };
    for (const PackCase& c : cases)
        EXPECT_EQ(packHex(c.args), c.hex) << c.args;
}

// The last result is the position after the bytes read, so it can be given back as the next start.
// '<h >h' reads the same two bytes as 513 and 258, then reports 5.
TEST_P(StringLibTest, UnpackReadsValuesAndThePositionAfter)
{
    // Signed sizes extend the sign: bytes 0, 0, 128 are -8388608 as i3 and 8388608 as I3. Beyond 8
    // bytes the extra ones must only repeat the sign, so sixteen bytes of 255 are -1, while 'i9'
    // with eight of 255 and a 0 is refused. For 'xyz' a start of 4 is legal but leaves nothing to
    // read, and 5 is out of the string.
    expectCases(this,
        {
            {"string.unpack('b', '\\255')", "-1 2"},
            {"string.unpack('B', '\\255')", "255 2"},
            {"string.unpack('<h >h', '\\1\\2\\1\\2')", "513 258 5"},
            {"string.unpack('i3', '\\0\\0\\128')", "-8388608 4"},
            {"string.unpack('I3', '\\0\\0\\128')", "8388608 4"},
            {"string.unpack('j', '\\1\\0\\0\\0\\9')", "1 5"},
            {"string.unpack('l', '\\255\\255\\255\\255\\255\\255\\255\\255')", "-1 9"},
            {"string.unpack('L', '\\255\\255\\255\\255\\255\\255\\255\\255')", "1.8446744073709552e+19 9"},
            {"string.unpack('i16', string.rep('\\255', 16))", "-1 17"},
            {"string.unpack('I9', '\\1\\0\\0\\0\\0\\0\\0\\0\\0')", "1 10"},
            {"string.unpack('i9', '\\0\\0\\0\\0\\0\\0\\0\\0\\1')", "error: test:1: 9-byte integer does not fit into Lua Integer"},
            {"string.unpack('i9', '\\255\\255\\255\\255\\255\\255\\255\\255\\0')", "error: test:1: 9-byte integer does not fit into Lua Integer"},
            {"string.unpack('>f <d', '\\63\\192\\0\\0' .. '\\0\\0\\0\\0\\0\\0\\240\\63')", "1.5 1 13"},
            {"string.unpack('c2 c0', 'abc')", "'ab' '' 3"},
            {"string.unpack('s1 z', '\\2abcd\\0e')", "'ab' 'cd' 7"},
            {"string.unpack('z', 'abc', 2)", "error: test:1: invalid argument #2 to 'unpack' (unfinished string for format 'z')"},
            {"string.unpack('z', 'ab\\0', -2)", "'b' 4"},
            {"string.unpack('s1', '\\3ab')", "error: test:1: invalid argument #2 to 'unpack' (data string too short)"},
            {"string.unpack('i4', 'abc')", "error: test:1: invalid argument #2 to 'unpack' (data string too short)"},
            {"string.unpack('!4 b i', '\\1\\0\\0\\0\\2\\0\\0\\0')", "1 2 9"},
            {"string.unpack('!4 b i', '\\1\\0\\0\\0\\2\\0\\0')", "error: test:1: invalid argument #2 to 'unpack' (data string too short)"},
            {"string.unpack('b', 'xyz', 3)", "122 4"},
            {"string.unpack('b', 'xyz', -1)", "122 4"},
            {"string.unpack('b', 'xyz', -10)", "120 2"},
            {"string.unpack('', 'xyz', 4)", "4"},
            {"string.unpack('b', 'xyz', 4)", "error: test:1: invalid argument #2 to 'unpack' (data string too short)"},
            {"string.unpack('b', 'xyz', 5)", "error: test:1: invalid argument #3 to 'unpack' (initial position out of string)"},
            {"string.unpack('x b X b', '\\0\\7')", "error: test:1: invalid argument #1 to 'unpack' (invalid next option for option 'X')"},
            {"string.unpack('!4 b Xi b', '\\1\\0\\0\\0\\9')", "1 9 6"},
            {"string.unpack(string.rep('b', 9000), string.rep('x', 9000))", "error: test:1: stack overflow (too many results)"},
        });
}

// Values are numbered from #2, after the format, so the 128 in 'b b' is blamed on #3.
TEST_P(StringLibTest, PackErrorsNameTheirFault)
{
    // Ranges are tested just past their edge: i3 ends at 2^23 - 1, so 2^23 overflows. Alignment
    // needs a power of two, whether the 3 comes from '!3' or from 'i3'. Sizes and totals may reach
    // 2^30: 'c1073741824' passes and one more byte fails. '!8 b d i2 Xi8' is 1 + 7 padding + 8 + 2
    // + 6 padding, 24. In the last case b brings the total to 2^30, a multiple of 8, so Xd adds
    // nothing.
    expectCases(this,
        {
            {"string.pack('i3', 2^23)", "error: test:1: invalid argument #2 to 'pack' (integer overflow)"},
            {"string.pack('i3', -2^23 - 1)", "error: test:1: invalid argument #2 to 'pack' (integer overflow)"},
            {"string.pack('b b', 1, 128)", "error: test:1: invalid argument #3 to 'pack' (integer overflow)"},
            {"string.pack('I2', -1)", "error: test:1: invalid argument #2 to 'pack' (unsigned overflow)"},
            {"string.pack('B', 256)", "error: test:1: invalid argument #2 to 'pack' (unsigned overflow)"},
            {"string.pack('c2', 'abc')", "error: test:1: invalid argument #2 to 'pack' (string longer than given size)"},
            {"string.pack('s1', string.rep('x', 256))", "error: test:1: invalid argument #2 to 'pack' (string length does not fit in given size)"},
            {"string.pack('z', 'a\\0b')", "error: test:1: invalid argument #2 to 'pack' (string contains zeros)"},
            {"string.pack('y')", "error: test:1: invalid format option 'y'"},
            {"string.pack('i17', 1)", "error: test:1: integral size (17) out of limits [1,16]"},
            {"string.pack('i0', 1)", "error: test:1: integral size (0) out of limits [1,16]"},
            {"string.pack('!17')", "error: test:1: integral size (17) out of limits [1,16]"},
            {"string.pack('s0', '')", "error: test:1: integral size (0) out of limits [1,16]"},
            {"string.pack('c', 'a')", "error: test:1: missing size for format option 'c'"},
            {"string.pack('c1073741825', 'a')", "error: test:1: size specifier is too large"},
            {"string.pack('c99999999999', 'a')", "error: test:1: size specifier is too large"},
            {"string.pack('X')", "error: test:1: invalid argument #1 to 'pack' (invalid next option for option 'X')"},
            {"string.pack('Xc1')", "error: test:1: invalid argument #1 to 'pack' (invalid next option for option 'X')"},
            {"string.pack('Xz')", "error: test:1: invalid argument #1 to 'pack' (invalid next option for option 'X')"},
            {"string.pack('!3 i4', 1)", "error: test:1: invalid argument #1 to 'pack' (format asks for alignment not power of 2)"},
            {"string.pack('!16 i3', 1)", "error: test:1: invalid argument #1 to 'pack' (format asks for alignment not power of 2)"},
            {"string.pack('i')", "error: test:1: invalid argument #2 to 'pack' (number expected, got nil)"},
            {"string.pack('i', 'x')", "error: test:1: invalid argument #2 to 'pack' (number expected, got string)"},
            {"string.packsize('i s')", "error: test:1: invalid argument #1 to 'packsize' (variable-length format)"},
            {"string.packsize('z')", "error: test:1: invalid argument #1 to 'packsize' (variable-length format)"},
            {"string.packsize('c1073741824 b')", "error: test:1: invalid argument #1 to 'packsize' (format result too large)"},
            {"string.packsize('c1073741824')", "1073741824"},
            {"string.packsize('!8 b d i2 Xi8')", "24"},
            {"string.packsize('')", "0"},
            {"string.packsize('c1073741823 !8 b Xd')", "1073741824"},
        });
}

API_TEST_MODES(StringLibTest);
// A parameterized suite runs only for the values it is instantiated with, and a derived fixture is
// a suite of its own, so the grid needs this line and runs once, with false.
INSTANTIATE_TEST_SUITE_P(Collector, StringFormatGridTest, ::testing::Values(false), collectorModeName);

} // namespace
