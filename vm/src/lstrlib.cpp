// The string library: byte-oriented functions, splitting, and the pattern matcher behind find,
// match, gmatch and gsub. Strings are byte strings; character classes are those of the C locale
// for bytes below 128, and bytes from 128 up belong to no class.
#include "lualib.h"

#include "lstate.h"
#include "lstring.h"
#include "lstrlib.h"

#include <string.h>

// Depth allowance for nested match calls. prepstate loads it into matchdepth, so 200 calls may be
// open at once and the next one raises "pattern too complex".
#define MAXCCALLS 200
// Size of the capture array in MatchState; start_capture raises an error instead of writing past
// it.
#define LUA_MAXCAPTURES 32

// Both markers are negative so that they can share the len field with real capture lengths, which
// are zero or more. This one marks a group whose ')' has not been reached.
#define CAP_UNFINISHED (-1)
// Marks a "()" capture, which push_onecapture returns as a 1-based position instead of as text.
#define CAP_POSITION (-2)

// The bytes that make nospecials send find to the matcher; a pattern with none of them can be
// searched for as plain bytes.
#define SPECIALS "^$*+?.([%-"

// The C locale's classes, computed here so that no host locale can change them.
static bool islowerbyte(int c)
{
    // One comparison tests both ends of the range: a c below 'a' wraps to a huge unsigned value
    // and fails just as one above 'z' does.
    return unsigned(c - 'a') < 26;
}

static bool isupperbyte(int c)
{
    return unsigned(c - 'A') < 26;
}

static bool isalphabyte(int c)
{
    return islowerbyte(c) || isupperbyte(c);
}

static bool isalnumbyte(int c)
{
    return isalphabyte(c) || str_isdigit(c);
}

static bool isgraphbyte(int c)
{
    return c > ' ' && c < 127;
}

static bool iscntrlbyte(int c)
{
    return c < ' ' || c == 127;
}

static bool ispunctbyte(int c)
{
    return isgraphbyte(c) && !isalnumbyte(c);
}

static bool isspacebyte(int c)
{
    // The five codes from tab (9) to carriage return (13) are contiguous, so a single wrapped
    // comparison covers them.
    return c == ' ' || unsigned(c - '\t') < 5;
}

static bool isxdigitbyte(int c)
{
    // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f', so one range test serves both cases.
    return str_isdigit(c) || unsigned((c | 0x20) - 'a') < 6;
}

static int tolowerbyte(int c)
{
    return isupperbyte(c) ? c + ('a' - 'A') : c;
}

static int toupperbyte(int c)
{
    return islowerbyte(c) ? c - ('a' - 'A') : c;
}

static int str_len(lua_State* L)
{
    size_t l;
    luaL_checklstring(L, 1, &l);
    lua_pushinteger(L, int(l));
    return 1;
}

static int str_sub(lua_State* L)
{
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    // Both ends are 1-based and inclusive. With length 5, sub(s, -3) gives start 5 - 3 + 1 = 3 and
    // end 5, which is three bytes.
    long long start = str_posrelat(luaL_checkinteger(L, 2), l);
    long long end = str_posrelat(luaL_optinteger(L, 3, -1), l);
    // Ends outside the string are clamped, not rejected; the signed 64-bit type lets a far
    // negative position stay below 1 until this point.
    if (start < 1)
        start = 1;
    if (end < 0)
        end = 0;
    if (end > (long long)l)
        end = (long long)l;
    // Crossed ends, and any range on an empty subject, give the empty string.
    if (start <= end)
        lua_pushlstring(L, s + start - 1, size_t(end - start + 1));
    else
        lua_pushlstring(L, "", 0);
    return 1;
}

// Builds a string of the subject's length whose byte i is made from the subject by map.
template<typename Map>
static int mapbytes(lua_State* L, Map map)
{
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    luaL_Strbuf b;
    char* p = luaL_buffinitsize(L, &b, l);
    for (size_t i = 0; i < l; i++)
        p[i] = map(s, l, i);
    luaL_pushresultsize(&b, l);
    return 1;
}

static int str_reverse(lua_State* L)
{
    return mapbytes(L, [](const char* s, size_t l, size_t i) { return s[l - i - 1]; });
}

static int str_lower(lua_State* L)
{
    // The byte goes through uchar first, so that values from 128 up reach the case test as
    // positive numbers and come back unchanged.
    return mapbytes(L, [](const char* s, size_t, size_t i) { return char(tolowerbyte(uchar(s[i]))); });
}

static int str_upper(lua_State* L)
{
    return mapbytes(L, [](const char* s, size_t, size_t i) { return char(toupperbyte(uchar(s[i]))); });
}

static int str_rep(lua_State* L)
{
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    int n = luaL_checkinteger(L, 2);
    if (n <= 0)
    {
        lua_pushlstring(L, "", 0);
        return 1;
    }
    // The bound is checked by division, so the product below never wraps.
    if (l > size_t(MAXSSIZE) / unsigned(n))
        luaL_errorL(L, "resulting string too large");
    size_t total = l * size_t(n);
    luaL_Strbuf b;
    char* p = luaL_buffinitsize(L, &b, total);
    if (total > 0)
    {
        // The first copy is placed directly, then the filled prefix is copied onto its own end,
        // roughly doubling each time. For l = 3 and n = 4, filled goes 3, 6, 12. An empty result
        // skips this, since with l = 0 the loop would have nothing to grow from.
        memcpy(p, s, l);
        for (size_t filled = l; filled < total;)
        {
            size_t chunk = filled < total - filled ? filled : total - filled;
            memcpy(p + filled, p, chunk);
            filled += chunk;
        }
    }
    luaL_pushresultsize(&b, total);
    return 1;
}

static int str_byte(lua_State* L)
{
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    long long posi = str_posrelat(luaL_optinteger(L, 2, 1), l);
    if (posi < 0)
        posi = 0;
    // Without a third argument the end is the start, so byte(s, i) yields a single value.
    long long pose = lua_isnoneornil(L, 3) ? posi : str_posrelat(luaL_checkinteger(L, 3), l);
    if (pose < 0)
        pose = 0;
    if (posi < 1)
        posi = 1;
    if (pose > (long long)l)
        pose = (long long)l;
    // An empty range returns no values at all, not nil.
    if (posi > pose)
        return 0;
    int n = int(pose - posi + 1);
    // Every byte becomes its own stack value, so room for all n is claimed before the first push.
    luaL_checkstack(L, n, "string slice too long");
    for (int i = 0; i < n; i++)
        lua_pushinteger(L, uchar(s[posi + i - 1]));
    return n;
}

static int str_char(lua_State* L)
{
    int n = lua_gettop(L);
    luaL_Strbuf b;
    char* p = luaL_buffinitsize(L, &b, size_t(n));
    for (int i = 1; i <= n; i++)
    {
        int c = luaL_checkinteger(L, i);
        // The unsigned comparison rejects negative arguments together with those above 255.
        if (unsigned(c) > 255)
            luaL_argerrorL(L, i, "invalid value");
        p[i - 1] = char(c);
    }
    luaL_pushresultsize(&b, size_t(n));
    return 1;
}

// Returns an array of the pieces between separators, found as plain bytes with no pattern meaning.
// Adjacent, leading and trailing separators produce empty pieces: "a,b," gives "a", "b" and "".
static int str_split(lua_State* L)
{
    size_t len;
    const char* s = luaL_checklstring(L, 1, &len);
    size_t lsep;
    const char* sep = luaL_optlstring(L, 2, ",", &lsep);
    lua_createtable(L, 0, 0);
    int count = 0;
    // Appends one piece to the result table, which must be directly below the pushed string: -2 is
    // the table's index at the moment of the store.
    auto store = [&](const char* piece, size_t n) {
        lua_pushlstring(L, piece, n);
        lua_rawseti(L, -2, ++count);
    };
    const char* end = s + len;
    // An empty separator would match everywhere without advancing, so it is handled apart: each
    // byte becomes a piece, and an empty subject gives an empty table.
    if (lsep == 0)
    {
        for (const char* q = s; q < end; q++)
            store(q, 1);
        return 1;
    }
    const char* piece = s;
    // A separator longer than the subject leaves nothing to scan.
    if (lsep <= len)
    {
        // The last place where a whole separator still fits, which keeps memcmp inside the
        // subject.
        const char* last = end - lsep;
        for (const char* q = s; q <= last;)
        {
            if (memcmp(q, sep, lsep) == 0)
            {
                store(piece, size_t(q - piece));
                // Scanning resumes after the separator, so matches never overlap.
                q += lsep;
                piece = q;
            }
            else
                q++;
        }
    }
    // The tail after the last separator is stored even when empty; a subject without a separator
    // comes back whole as the only piece.
    store(piece, size_t(end - piece));
    return 1;
}

// The pattern matcher.

struct MatchState
{
    // Nested match calls still allowed; match lowers it on entry and restores it on return.
    int matchdepth;
    // Start of the whole subject, not of the current attempt: position captures and the %f test
    // count from here.
    const char* src_init;
    const char* src_end;
    // The pattern's end is tracked by pointer because a pattern may contain zero bytes.
    const char* p_end;
    lua_State* L;
    // Number of captures opened so far, finished or not; entries of capture from this index up are
    // stale.
    int level;
    struct
    {
        const char* init;
        ptrdiff_t len;
    } capture[LUA_MAXCAPTURES];
};

static const char* match(MatchState* ms, const char* s, const char* p);

// Turns the digit byte of a back reference into a capture index, '1' giving 0. "%0", a group not
// opened yet and a group still open all raise an error.
static int check_capture(MatchState* ms, int l)
{
    int index = l - '1';
    if (index < 0 || index >= ms->level || ms->capture[index].len == CAP_UNFINISHED)
        luaL_errorL(ms->L, "invalid capture index %%%d", l - '0');
    return index;
}

// A ')' closes the innermost open group, so the search runs from the newest capture down; finding
// none means the ')' has no partner.
static int capture_to_close(MatchState* ms)
{
    for (int level = ms->level - 1; level >= 0; level--)
        if (ms->capture[level].len == CAP_UNFINISHED)
            return level;
    luaL_errorL(ms->L, "invalid pattern capture");
}

// The end of the single-character item at p.
static const char* classEnd(MatchState* ms, const char* p)
{
    switch (*p++)
    {
    case L_ESC:
        if (p == ms->p_end)
            luaL_errorL(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[':
        if (p < ms->p_end && *p == '^')
            p++;
        // The first byte of the set belongs to it, even a ']'.
        do
        {
            if (p == ms->p_end)
                luaL_errorL(ms->L, "malformed pattern (missing ']')");
            // An escaped byte is stepped over as a pair, so the ']' in "[%]]" does not end the
            // set.
            if (*(p++) == L_ESC && p < ms->p_end)
                p++;
        } while (*p != ']');
        return p + 1;
    default:
        return p;
    }
}

// Tests c against the letter after a '%'. An uppercase letter negates its class: for c = '7' and
// cl = 'D', the digit test is true and the result is false.
static bool match_class(int c, int cl)
{
    bool res;
    switch (tolowerbyte(cl))
    {
    case 'a':
        res = isalphabyte(c);
        break;
    case 'c':
        res = iscntrlbyte(c);
        break;
    case 'd':
        res = str_isdigit(c);
        break;
    case 'g':
        res = isgraphbyte(c);
        break;
    case 'l':
        res = islowerbyte(c);
        break;
    case 'p':
        res = ispunctbyte(c);
        break;
    case 's':
        res = isspacebyte(c);
        break;
    case 'u':
        res = isupperbyte(c);
        break;
    case 'w':
        res = isalnumbyte(c);
        break;
    case 'x':
        res = isxdigitbyte(c);
        break;
    case 'z':
        res = c == 0;
        break;
    default:
        // A byte that names no class stands for itself, which is how "%." matches a dot. It
        // returns here so that the negation below is not applied.
        return cl == c;
    }
    return islowerbyte(cl) ? res : !res;
}

// p is at the set's '[' and ec at its closing ']'.
static bool matchbracketclass(int c, const char* p, const char* ec)
{
    bool sig = true;
    if (*(p + 1) == '^')
    {
        sig = false;
        p++;
    }
    while (++p < ec)
    {
        // A pair such as "%a" is tested as a class and consumed whole, so it cannot be the lower
        // end of a range.
        if (*p == L_ESC)
        {
            p++;
            if (match_class(c, uchar(*p)))
                return sig;
        }
        else if (*(p + 1) == '-' && p + 2 < ec)
        {
            p += 2;
            if (uchar(*(p - 2)) <= c && c <= uchar(*p))
                return sig;
        }
        else if (uchar(*p) == c)
            return sig;
    }
    return !sig;
}

// Tests one subject byte against the single item p..ep and ignores any repetition suffix. At the
// end of the subject it fails for every item, which also ends the counting loop in max_expand.
static bool singlematch(MatchState* ms, const char* s, const char* p, const char* ep)
{
    if (s >= ms->src_end)
        return false;
    int c = uchar(*s);
    switch (*p)
    {
    case '.':
        return true;
    case L_ESC:
        return match_class(c, uchar(*(p + 1)));
    case '[':
        return matchbracketclass(c, p, ep - 1);
    default:
        return uchar(*p) == c;
    }
}

// Handles %bxy, with p at x. On "(a(b)c)" with "()" the depth goes 1, 2, 1, 0, and the result is
// just past the last ')'. Running out of subject first is a failed match.
static const char* matchbalance(MatchState* ms, const char* s, const char* p)
{
    if (ms->p_end - p < 2)
        luaL_errorL(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms->src_end || *s != *p)
        return nullptr;
    char open = *p;
    char close = *(p + 1);
    int depth = 1;
    while (++s < ms->src_end)
    {
        // The closing byte is tested before the opening one, so when both are the same byte the
        // second occurrence closes the pair instead of nesting.
        if (*s == close)
        {
            if (--depth == 0)
                return s + 1;
        }
        else if (*s == open)
            depth++;
    }
    return nullptr;
}

// Greedy repetition: counts how many bytes the item can take, then gives them back one at a time
// until the rest of the pattern matches. For "a*ab" on "aaab" it counts 3, fails there, and
// succeeds with 2.
static const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep)
{
    ptrdiff_t i = 0;
    while (singlematch(ms, s + i, p, ep))
        i++;
    for (; i >= 0; i--)
        if (const char* res = match(ms, s + i, ep + 1))
            return res;
    return nullptr;
}

// Lazy repetition: tries the rest of the pattern first and takes one more byte only when that
// fails, so the shortest run wins.
static const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep)
{
    for (;;)
    {
        if (const char* res = match(ms, s, ep + 1))
            return res;
        if (!singlematch(ms, s, p, ep))
            return nullptr;
        s++;
    }
}

// Opens a capture and matches the rest of the pattern inside this call, so that on failure the
// capture can be withdrawn before the caller tries another alternative.
static const char* start_capture(MatchState* ms, const char* s, const char* p, ptrdiff_t what)
{
    if (ms->level >= LUA_MAXCAPTURES)
        luaL_errorL(ms->L, "too many captures");
    ms->capture[ms->level].init = s;
    ms->capture[ms->level].len = what;
    ms->level++;
    const char* res = match(ms, s, p);
    if (!res)
        ms->level--;
    return res;
}

// Closes the innermost open group at s. If the rest fails, the group is marked open again, because
// backtracking may reach this ')' with a different s.
static const char* end_capture(MatchState* ms, const char* s, const char* p)
{
    int l = capture_to_close(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = match(ms, s, p);
    if (!res)
        ms->capture[l].len = CAP_UNFINISHED;
    return res;
}

static const char* match_capture(MatchState* ms, const char* s, int l)
{
    l = check_capture(ms, l);
    // Compared as unsigned, so a position capture (negative length) never matches.
    size_t len = size_t(ms->capture[l].len);
    if (size_t(ms->src_end - s) >= len && memcmp(ms->capture[l].init, s, len) == 0)
        return s + len;
    return nullptr;
}

// Lets the host stop a long match; the raised depth keeps it from yielding in the middle.
static void matchinterrupt(lua_State* L)
{
    if (void (*interrupt)(lua_State*, int) = L->global->cb.interrupt)
    {
        L->ccalldepth++;
        interrupt(L, -1);
        L->ccalldepth--;
    }
}

// One item with its repetition suffix, or a plain step; loops where the rest is a tail call.
static const char* domatch(MatchState* ms, const char* s, const char* p)
{
    for (;;)
    {
        // Reaching the pattern's end is success, wherever s stands; the subject need not be used
        // up.
        if (p == ms->p_end)
            return s;
        switch (*p)
        {
        case '(':
            if (*(p + 1) == ')')
                return start_capture(ms, s, p + 2, CAP_POSITION);
            return start_capture(ms, s, p + 1, CAP_UNFINISHED);
        case ')':
            return end_capture(ms, s, p + 1);
        case '$':
            // '$' is an anchor only as the last byte of the pattern; elsewhere it falls through
            // and matches literally.
            if (p + 1 == ms->p_end)
                return s == ms->src_end ? s : nullptr;
            break;
        case L_ESC:
            switch (*(p + 1))
            {
            case 'b':
                s = matchbalance(ms, s, p + 2);
                if (!s)
                    return nullptr;
                // Skips all four bytes of "%bxy".
                p += 4;
                continue;
            case 'f':
            {
                p += 2;
                if (*p != '[')
                    luaL_errorL(ms->L, "missing '[' after '%%f' in pattern");
                const char* ep = classEnd(ms, p);
                // The subject counts as surrounded by zero bytes, so a frontier can match at
                // either end: "%a+%f[%A]" finds a word that ends the subject, since 0 is not a
                // letter.
                int prev = s == ms->src_init ? 0 : uchar(*(s - 1));
                int cur = s == ms->src_end ? 0 : uchar(*s);
                if (matchbracketclass(prev, p, ep - 1) || !matchbracketclass(cur, p, ep - 1))
                    return nullptr;
                // A frontier consumes pattern but no subject, so s stays where it is.
                p = ep;
                continue;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                s = match_capture(ms, s, uchar(*(p + 1)));
                if (!s)
                    return nullptr;
                p += 2;
                continue;
            default:
                break;
            }
            break;
        default:
            break;
        }

        // ep is where a suffix would be. At the pattern's end it points to the string's
        // terminating NUL, which is no suffix, so the item is taken exactly once.
        const char* ep = classEnd(ms, p);
        if (!singlematch(ms, s, p, ep))
        {
            // Suffixes that allow zero occurrences go on with the rest of the pattern.
            if (*ep == '*' || *ep == '?' || *ep == '-')
            {
                p = ep + 1;
                continue;
            }
            return nullptr;
        }
        switch (*ep)
        {
        case '?':
            // Tries with the optional byte taken first; if that fails, the loop goes on from the
            // same s as if it were absent.
            if (const char* res = match(ms, s + 1, ep + 1))
                return res;
            p = ep + 1;
            continue;
        case '+':
            // The test above has already matched the one required occurrence, so expansion starts
            // after it and may add none.
            return max_expand(ms, s + 1, p, ep);
        case '*':
            return max_expand(ms, s, p, ep);
        case '-':
            return min_expand(ms, s, p, ep);
        default:
            s++;
            p = ep;
            continue;
        }
    }
}

// The end of the match of p at s, or null.
static const char* match(MatchState* ms, const char* s, const char* p)
{
    // Each recursive step passes through here, which bounds the use of the C stack and gives the
    // host's interrupt a regular chance to run.
    if (ms->matchdepth-- == 0)
        luaL_errorL(ms->L, "pattern too complex");
    matchinterrupt(ms->L);
    const char* res = domatch(ms, s, p);
    ms->matchdepth++;
    return res;
}

static void prepstate(MatchState* ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp)
{
    ms->L = L;
    ms->matchdepth = MAXCCALLS;
    ms->src_init = s;
    ms->src_end = s + ls;
    ms->p_end = p + lp;
    ms->level = 0;
}

// Every attempt starts with no captures and the full nesting allowance.
static void reprepstate(MatchState* ms)
{
    ms->level = 0;
    ms->matchdepth = MAXCCALLS;
}

// Pushes capture i; with no captures at all, index 0 is the whole match s..e.
static void push_onecapture(MatchState* ms, int i, const char* s, const char* e)
{
    if (i >= ms->level)
    {
        // Only index 0 may stand for the whole match; this is why "%1" works in a replacement for
        // a pattern without groups.
        if (i != 0)
            luaL_errorL(ms->L, "invalid capture index");
        lua_pushlstring(ms->L, s, size_t(e - s));
        return;
    }
    ptrdiff_t len = ms->capture[i].len;
    if (len == CAP_UNFINISHED)
        luaL_errorL(ms->L, "unfinished capture");
    // Pointer difference plus one gives the 1-based position; it may be one past the subject's
    // end.
    if (len == CAP_POSITION)
        lua_pushinteger(ms->L, int(ms->capture[i].init - ms->src_init + 1));
    else
        lua_pushlstring(ms->L, ms->capture[i].init, size_t(len));
}

// Pushes every capture, or the whole match when there are none and s is given.
static int push_captures(MatchState* ms, const char* s, const char* e)
{
    int nlevels = ms->level == 0 && s ? 1 : ms->level;
    luaL_checkstack(ms->L, nlevels, "too many captures");
    for (int i = 0; i < nlevels; i++)
        push_onecapture(ms, i, s, e);
    return nlevels;
}

// Whether no piece of the pattern (split at its zero bytes) holds a special byte.
static bool nospecials(const char* p, size_t l)
{
    // strpbrk and strlen stop at a zero byte, so the pattern is scanned piece by piece. For "a", a
    // zero byte, then "%d", the second piece starts at offset 2 and its '%' is found. The
    // terminating NUL keeps the last piece in bounds.
    size_t upto = 0;
    do
    {
        if (strpbrk(p + upto, SPECIALS))
            return false;
        upto += strlen(p + upto) + 1;
    } while (upto <= l);
    return true;
}

static const char* lmemfind(const char* s1, size_t l1, const char* s2, size_t l2)
{
    if (l2 == 0)
        return s1;
    if (l2 > l1)
        return nullptr;
    const char* last = s1 + (l1 - l2);
    for (const char* q = s1; q <= last;)
    {
        // memchr jumps to candidates for the first byte, looking only at starts from which all l2
        // bytes still fit; memcmp then checks the remainder.
        const char* first = static_cast<const char*>(memchr(q, *s2, size_t(last - q) + 1));
        if (!first)
            return nullptr;
        if (memcmp(first + 1, s2 + 1, l2 - 1) == 0)
            return first;
        q = first + 1;
    }
    return nullptr;
}

// Shared by find and match. Both try successive start positions; find returns the two end
// positions followed by any captures, match returns the captures or, without groups, the matched
// text.
static int str_find_aux(lua_State* L, bool find)
{
    size_t ls, lp;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    long long init = str_posrelat(luaL_optinteger(L, 3, 1), ls);
    if (init < 1)
        init = 1;
    // A start one past the end is allowed, since an empty pattern matches there: find("abc", "",
    // 4) gives 4 and 3. Anything further is no match.
    if (init > (long long)ls + 1)
    {
        lua_pushnil(L);
        return 1;
    }
    // Plain search applies to find only: either the fourth argument asks for it, or the pattern
    // has no special byte and would give the same result more slowly in the matcher.
    if (find && (lua_toboolean(L, 4) || nospecials(p, lp)))
    {
        if (const char* s2 = lmemfind(s + init - 1, ls - size_t(init - 1), p, lp))
        {
            lua_pushinteger(L, int(s2 - s + 1));
            lua_pushinteger(L, int(s2 - s + lp));
            return 2;
        }
        lua_pushnil(L);
        return 1;
    }
    MatchState ms;
    // '^' is handled here and removed, since domatch gives it no meaning of its own.
    bool anchor = *p == '^';
    if (anchor)
    {
        p++;
        lp--;
    }
    prepstate(&ms, L, s, ls, p, lp);
    const char* s1 = s + init - 1;
    // The attempt at src_end itself is included, so that patterns matching nothing can succeed
    // there. An anchored pattern gets one attempt.
    do
    {
        reprepstate(&ms);
        if (const char* e = match(&ms, s1, p))
        {
            if (!find)
                return push_captures(&ms, s1, e);
            lua_pushinteger(L, int(s1 - s + 1));
            lua_pushinteger(L, int(e - s));
            // A null s makes push_captures push nothing when there are no groups, because the
            // positions already describe the match.
            return push_captures(&ms, nullptr, nullptr) + 2;
        }
    } while (s1++ < ms.src_end && !anchor);
    lua_pushnil(L);
    return 1;
}

static int str_find(lua_State* L)
{
    return str_find_aux(L, true);
}

static int str_match(lua_State* L)
{
    return str_find_aux(L, false);
}

// One step of the iterator. Upvalues 1 and 2 hold subject and pattern, and upvalue 3 the 0-based
// offset where the next search begins. A leading '^' is not stripped here, so it matches a literal
// '^'.
static int gmatch_aux(lua_State* L)
{
    size_t ls, lp;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    int pos = lua_tointeger(L, lua_upvalueindex(3));
    // After an empty match at the very end the stored offset is one past the length, and this
    // check then finishes the iteration.
    if (size_t(pos) > ls)
        return 0;
    MatchState ms;
    prepstate(&ms, L, s, ls, p, lp);
    for (const char* src = s + pos; src <= ms.src_end; src++)
    {
        reprepstate(&ms);
        if (const char* e = match(&ms, src, p))
        {
            // An empty match moves on by one byte, so the loop ends.
            int next = int(e - s) + (e == src ? 1 : 0);
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            return push_captures(&ms, src, e);
        }
    }
    return 0;
}

static int str_gmatch(lua_State* L)
{
    luaL_checklstring(L, 1, nullptr);
    luaL_checklstring(L, 2, nullptr);
    // Drops extra arguments so that the 0 pushed next becomes the third upvalue.
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatch_aux, nullptr, 3);
    return 1;
}

// Expands a replacement string: "%0" is the whole match, "%1" to "%9" are captures and "%%" is a
// percent sign. A lone '%' at the end gives d = -1 and raises the error.
static void add_s(MatchState* ms, luaL_Strbuf* b, const char* s, const char* e)
{
    size_t l;
    const char* news = lua_tolstring(ms->L, 3, &l);
    luaL_prepbuffsize(b, l);
    for (size_t i = 0; i < l; i++)
    {
        if (news[i] != L_ESC)
        {
            luaL_addchar(b, news[i]);
            continue;
        }
        i++;
        int d = i < l ? uchar(news[i]) : -1;
        if (d == L_ESC)
            luaL_addchar(b, L_ESC);
        else if (d == '0')
            luaL_addlstring(b, s, size_t(e - s));
        else if (str_isdigit(d))
        {
            push_onecapture(ms, d - '1', s, e);
            luaL_addvalue(b);
        }
        else
            luaL_errorL(ms->L, "invalid use of '%c' in replacement string", L_ESC);
    }
}

// Appends the replacement for the match s..e. A function is called with the captures, a table is
// indexed with the first capture or the whole match, and a string or number goes through add_s.
static void add_value(MatchState* ms, luaL_Strbuf* b, const char* s, const char* e, int tr)
{
    lua_State* L = ms->L;
    if (tr == LUA_TFUNCTION)
    {
        lua_pushvalue(L, 3);
        int n = push_captures(ms, s, e);
        lua_call(L, n, 1);
    }
    else if (tr == LUA_TTABLE)
    {
        push_onecapture(ms, 0, s, e);
        lua_gettable(L, 3);
    }
    else
    {
        add_s(ms, b, s, e);
        return;
    }
    if (!lua_toboolean(L, -1))
    {
        // false or nil keeps the matched text
        lua_pop(L, 1);
        lua_pushlstring(L, s, size_t(e - s));
    }
    else if (!lua_isstring(L, -1))
        luaL_errorL(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(b);
}

static int str_gsub(lua_State* L)
{
    size_t srcl, lp;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    int tr = lua_type(L, 3);
    // The default limit is one match per byte plus one at the end, the most there can be:
    // gsub("ab", "x*", "-") gives "-a-b-" and 3.
    int max_s = luaL_optinteger(L, 4, int(srcl) + 1);
    if (tr != LUA_TNUMBER && tr != LUA_TSTRING && tr != LUA_TFUNCTION && tr != LUA_TTABLE)
        luaL_typeerrorL(L, 3, "string/function/table");
    bool anchor = *p == '^';
    if (anchor)
    {
        p++;
        lp--;
    }
    MatchState ms;
    prepstate(&ms, L, src, srcl, p, lp);
    luaL_Strbuf b;
    luaL_buffinit(L, &b);
    int n = 0;
    while (n < max_s)
    {
        reprepstate(&ms);
        const char* e = match(&ms, src, p);
        if (e)
        {
            n++;
            add_value(&ms, &b, src, e, tr);
        }
        // A nonempty match moves past its text. After a failure or an empty match one subject byte
        // is copied, which guarantees progress; with none left the loop ends.
        if (e && e > src)
            src = e;
        else if (src < ms.src_end)
            luaL_addchar(&b, *src++);
        else
            break;
        if (anchor)
            break;
    }
    // Copies whatever was not scanned, as after reaching the limit or after the single attempt of
    // an anchored pattern.
    luaL_addlstring(&b, src, size_t(ms.src_end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

static const luaL_Reg strlib[] = {
    {"byte", str_byte},
    {"char", str_char},
    {"find", str_find},
    {"format", str_format},
    {"gmatch", str_gmatch},
    {"gsub", str_gsub},
    {"len", str_len},
    {"lower", str_lower},
    {"match", str_match},
    {"rep", str_rep},
    {"reverse", str_reverse},
    {"sub", str_sub},
    {"upper", str_upper},
    {"split", str_split},
    {"pack", str_pack},
    {"packsize", str_packsize},
    {"unpack", str_unpack},
    {nullptr, nullptr},
};

// Every string value finds the library through the string type's metatable.
static void createmetatable(lua_State* L)
{
    lua_createtable(L, 0, 1);
    // Any string will do as the carrier: strings share one metatable per type, so setting it
    // through this one sets it for all.
    lua_pushlstring(L, "", 0);
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
    // With the dummy string popped, -2 is the library table left by luaL_register; it becomes
    // __index, which makes s:len() work.
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

int luaopen_string(lua_State* L)
{
    luaL_register(L, "string", strlib);
    createmetatable(L);
    return 1;
}
