// string.format, and string.pack, packsize and unpack: values to text and to and from bytes.
#include "lualib.h"

#include "lstring.h"
#include "lstrlib.h"

#include "Vorn/NumericRules.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Formatting.

#define FORMAT_FLAGS "-+ #0"
// '%', the flags, two width digits, '.', two precision digits, "ll", the conversion and a zero.
#define MAX_FORMAT 32
// The longest item: a width of 99 with a precision of 99 around the largest double fits.
#define MAX_ITEM 512

// Copies the directive at strfrmt (after its '%') into form with its leading '%';
// gives back the position of the conversion byte.
static const char* scanformat(lua_State* L, const char* strfrmt, char* form)
{
    const char* p = strfrmt;
    // The zero test is needed because strchr also finds the terminator of the flag list.
    while (*p != '\0' && strchr(FORMAT_FLAGS, *p) != nullptr)
        p++;
    // sizeof counts the terminator, so the limit is five flag bytes: \"-----\" passes and a sixth
    // is an error. This bound, with two digits each for width and precision, keeps the directive
    // within MAX_FORMAT.
    if (size_t(p - strfrmt) >= sizeof(FORMAT_FLAGS))
        luaL_errorL(L, "invalid format (repeated flags)");
    if (str_isdigit(uchar(*p)))
        p++;
    if (str_isdigit(uchar(*p)))
        p++;
    if (*p == '.')
    {
        p++;
        if (str_isdigit(uchar(*p)))
            p++;
        if (str_isdigit(uchar(*p)))
            p++;
    }
    // A digit still here is the third of a width or precision, as in \"%123d\" or \"%.123f\".
    if (str_isdigit(uchar(*p)))
        luaL_errorL(L, "invalid format (width or precision too long)");
    *(form++) = '%';
    // The count takes in the conversion byte: for \"5.2f\" p is 3 bytes on, n is 4 and form
    // becomes \"%5.2f\".
    size_t n = size_t(p - strfrmt) + 1;
    memcpy(form, strfrmt, n);
    form[n] = '\0';
    return p;
}

// Puts the length modifier "ll" before the conversion byte that ends form.
static void addlenmod(char* form)
{
    // \"%5d\" becomes \"%5lld\". The form needs two spare bytes, which MAX_FORMAT leaves.
    size_t l = strlen(form);
    char spec = form[l - 1];
    form[l - 1] = 'l';
    form[l] = 'l';
    form[l + 1] = spec;
    form[l + 2] = '\0';
}

// Writes a string literal that Lua reads back as the same bytes. A newline stays a real newline
// after a backslash.
static void addquoted(luaL_Strbuf* b, const char* s, size_t l)
{
    // Room for the text and its two quotes; each escape takes more than that.
    luaL_prepbuffsize(b, l + 2);
    luaL_addchar(b, '"');
    for (size_t i = 0; i < l; i++)
    {
        switch (s[i])
        {
        case '"':
        case '\\':
        case '\n':
            luaL_addchar(b, '\\');
            luaL_addchar(b, s[i]);
            break;
        case '\r':
            luaL_addlstring(b, "\\r", 2);
            break;
        case '\0':
            // Three digits, so that a digit following in the text is not read as part of the
            // escape: a zero byte and then '1' give \\0001.
            luaL_addlstring(b, "\\000", 4);
            break;
        default:
            luaL_addchar(b, s[i]);
            break;
        }
    }
    luaL_addchar(b, '"');
}

// A number as the unsigned 64-bit value the unsigned conversions print: negative numbers
// wrap as signed ones do, larger ones saturate.
static unsigned long long tounsigned64(double n)
{
    const double two63 = 9223372036854775808.0;
    // Written as a negation so that a NaN takes this branch as well. -1 becomes 2^64 - 1, which
    // \"%x\" prints as sixteen f's.
    if (!(n >= two63))
        return (unsigned long long)Vorn::saturateToInt64(n);
    // Taking 2^63 off first brings the value into signed range: 2^63 + 2048 leaves 2048, and
    // adding 2^63 back is exact. From 2^64 up the signed part saturates at 2^63 - 1, so the sum is
    // 2^64 - 1.
    return (unsigned long long)Vorn::saturateToInt64(n - two63) + (1ULL << 63);
}

static long long formatsigned(lua_State* L, int arg)
{
    // An integer value is read directly: a double holds only 53 bits, so 2^53 + 1 would lose its
    // last one.
    if (lua_type(L, arg) == LUA_TINTEGER)
        return lua_tointeger64(L, arg, nullptr);
    return Vorn::saturateToInt64(luaL_checknumber(L, arg));
}

static unsigned long long formatunsigned(lua_State* L, int arg)
{
    // The 64-bit pattern is kept as it is, so a negative integer prints as its two's complement.
    if (lua_type(L, arg) == LUA_TINTEGER)
        return (unsigned long long)lua_tointeger64(L, arg, nullptr);
    return tounsigned64(luaL_checknumber(L, arg));
}

// Stops at the first zero byte, so it suits only text that cannot contain one; the 'c' conversion
// adds by count instead.
static void addformatted(luaL_Strbuf* b, const char* buff)
{
    luaL_addlstring(b, buff, strlen(buff));
}

static void addstring(luaL_Strbuf* b, lua_State* L, int arg, const char* form)
{
    size_t l;
    const char* s = luaL_checklstring(L, arg, &l);
    // Long strings without a precision would gain nothing from a width: they go in whole.
    if (strcmp(form, "%s") == 0 || (strchr(form, '.') == nullptr && l >= 100))
    {
        luaL_addlstring(b, s, l);
        return;
    }
    // What gets here fits: without a precision the string is under 100 bytes, with one at most 99
    // are taken, and the width is at most 99.
    char buff[MAX_ITEM];
    snprintf(buff, sizeof(buff), form, s);
    addformatted(b, buff);
}

// One conversion with its directive form; the conversion byte ends form.
static void addconversion(luaL_Strbuf* b, lua_State* L, int arg, char* form, char conversion)
{
    char buff[MAX_ITEM];
    switch (conversion)
    {
    case 'c':
    {
        // snprintf gives back the length the full text would have, or a negative number on
        // failure, hence the clamping below.
        int n = snprintf(buff, sizeof(buff), form, int(Vorn::saturateToInt32(luaL_checknumber(L, arg))));
        // The character may be a zero byte, so the count tells the length.
        luaL_addlstring(b, buff, n < 0 ? 0 : size_t(n) < sizeof(buff) ? size_t(n) : sizeof(buff) - 1);
        break;
    }
    case 'd':
    case 'i':
        addlenmod(form);
        snprintf(buff, sizeof(buff), form, formatsigned(L, arg));
        addformatted(b, buff);
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        addlenmod(form);
        snprintf(buff, sizeof(buff), form, formatunsigned(L, arg));
        addformatted(b, buff);
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        snprintf(buff, sizeof(buff), form, luaL_checknumber(L, arg));
        addformatted(b, buff);
        break;
    // Flags, width and precision in form have no effect here.
    case 'q':
    {
        size_t l;
        const char* s = luaL_checklstring(L, arg, &l);
        addquoted(b, s, l);
        break;
    }
    case 's':
        addstring(b, L, arg, form);
        break;
    // Reached only with something in between, as in \"%5*\"; str_format handles the plain \"%*\"
    // itself. luaL_errorL does not return, so no case below is entered from here.
    case '*':
        luaL_errorL(L, "'%%*' does not take a form");
    case '\0':
        // The template ended inside a directive: there is no byte to name.
        luaL_errorL(L, "invalid option '%%' to 'format'");
    default:
        luaL_errorL(L, "invalid option '%%%c' to 'format'", conversion);
    }
}

// Walks the template by length and copies literal bytes, so zero bytes outside directives survive.
// Each directive other than \"%%\" uses up one argument, in order.
int str_format(lua_State* L)
{
    int top = lua_gettop(L);
    size_t sfl;
    const char* strfrmt = luaL_checklstring(L, 1, &sfl);
    const char* strfrmt_end = strfrmt + sfl;
    int arg = 1;
    luaL_Strbuf b;
    luaL_buffinit(L, &b);
    while (strfrmt < strfrmt_end)
    {
        if (*strfrmt != L_ESC)
        {
            luaL_addchar(&b, *strfrmt++);
            continue;
        }
        strfrmt++;
        // With a '%' at the very end this reads the terminator that follows every Lua string;
        // scanformat then hands on a zero conversion byte, which addconversion rejects.
        if (*strfrmt == L_ESC)
        {
            luaL_addchar(&b, *strfrmt++);
            continue;
        }
        // arg starts at the template's own index, so the first directive takes argument 2.
        if (++arg > top)
            luaL_errorL(L, "missing argument #%d", arg);
        if (*strfrmt == '*')
        {
            strfrmt++;
            luaL_addvalueany(&b, arg);
            continue;
        }
        char form[MAX_FORMAT];
        strfrmt = scanformat(L, strfrmt, form);
        char conversion = *strfrmt++;
        addconversion(&b, L, arg, form, conversion);
    }
    luaL_pushresult(&b);
    return 1;
}

// Packing.

#define MAXINTSIZE 16
#define SZINT 8
#define NB 8
// A byte of all ones, the sign extension of a negative integer.
#define MC 0xff

// What an option does, apart from its size. The last three neither take an argument nor give a
// result; Knop stands for blanks and for options that only change the Header.
enum KOption
{
    Kint,
    Kuint,
    Kfloat,
    Kchar,
    Kstring,
    Kzstr,
    Kpadding,
    Kpaddalign,
    Knop,
};

// Settings that options change while the format is read, so a change affects only the options
// after it.
struct Header
{
    lua_State* L;
    int islittle;
    int maxalign;
};

// The cursor over a format, walked by length so that a zero byte in it is an option like any other.
struct FormatCursor
{
    const char* p;
    const char* end;
};

// Found by looking at which end of the integer 1 is stored first.
static const bool nativelittle = []() {
    const unsigned one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 1;
}();

// Until the format says otherwise, items are little-endian on every machine, and a maximum
// alignment of 1 means no padding.
static void initheader(lua_State* L, Header* h)
{
    h->L = L;
    h->islittle = 1;
    h->maxalign = 1;
}

// Without a digit at the cursor it gives df and moves nothing.
static int getnum(Header* h, FormatCursor* fmt, int df)
{
    if (fmt->p >= fmt->end || !str_isdigit(uchar(*fmt->p)))
        return df;
    int a = 0;
    // The bound on a is tested before each further digit, so the largest result is 214748363 * 10
    // + 9 = 2147483639, which fits an int. A digit left over after that is the error below.
    do
        a = a * 10 + (*fmt->p++ - '0');
    while (fmt->p < fmt->end && str_isdigit(uchar(*fmt->p)) && a < 214748364);
    if (a > MAXSSIZE || (fmt->p < fmt->end && str_isdigit(uchar(*fmt->p))))
        luaL_errorL(h->L, "size specifier is too large");
    return a;
}

static int getnumlimit(Header* h, FormatCursor* fmt, int df)
{
    int sz = getnum(h, fmt, df);
    // \"i1\" to \"i16\" pass; \"i0\" and \"i17\" do not.
    if (sz > MAXINTSIZE || sz <= 0)
        luaL_errorL(h->L, "integral size (%d) out of limits [1,%d]", sz, MAXINTSIZE);
    return sz;
}

// The caller makes sure the cursor is not at the end. Sizes are fixed, not those of the machine's
// C types: 'l' is 8 bytes and 'j' is 4 everywhere.
static KOption getoption(Header* h, FormatCursor* fmt, int* size)
{
    int opt = uchar(*fmt->p++);
    *size = 0;
    switch (opt)
    {
    case 'b':
        *size = 1;
        return Kint;
    case 'B':
        *size = 1;
        return Kuint;
    case 'h':
        *size = 2;
        return Kint;
    case 'H':
        *size = 2;
        return Kuint;
    case 'l':
        *size = 8;
        return Kint;
    case 'L':
        *size = 8;
        return Kuint;
    case 'j':
        *size = 4;
        return Kint;
    case 'J':
    case 'T':
        *size = 4;
        return Kuint;
    case 'f':
        *size = 4;
        return Kfloat;
    case 'd':
    case 'n':
        *size = 8;
        return Kfloat;
    case 'i':
        *size = getnumlimit(h, fmt, 4);
        return Kint;
    case 'I':
        *size = getnumlimit(h, fmt, 4);
        return Kuint;
    case 's':
        *size = getnumlimit(h, fmt, 4);
        return Kstring;
    case 'c':
        *size = getnum(h, fmt, -1);
        // -1 cannot be written in a format, so it tells a missing size from \"c0\", which is
        // valid.
        if (*size == -1)
            luaL_errorL(h->L, "missing size for format option 'c'");
        return Kchar;
    // The size stays 0, as the length is known only from the string itself.
    case 'z':
        return Kzstr;
    case 'x':
        *size = 1;
        return Kpadding;
    case 'X':
        return Kpaddalign;
    case ' ':
        break;
    case '<':
    // '=' means little-endian here, the same as '<', whatever the machine's own order is.
    case '=':
        h->islittle = 1;
        break;
    case '>':
        h->islittle = 0;
        break;
    case '!':
        h->maxalign = getnumlimit(h, fmt, 8);
        break;
    default:
        luaL_errorL(h->L, "invalid format option '%c'", opt);
    }
    return Knop;
}

// Reads one option with its size and the padding that aligns it at totalsize.
static KOption getdetails(Header* h, size_t totalsize, FormatCursor* fmt, int* psize, int* ntoalign)
{
    KOption opt = getoption(h, fmt, psize);
    int align = *psize;
    if (opt == Kpaddalign)
    {
        // 'X' consumes the option after it just for its size. *psize stays 0, so only padding
        // results: \"!4Xi4\" at offset 5 adds 3 bytes and no integer.
        if (fmt->p >= fmt->end || getoption(h, fmt, &align) == Kchar || align == 0)
            luaL_argerrorL(h->L, 1, "invalid next option for option 'X'");
    }
    if (align <= 1 || opt == Kchar)
    {
        *ntoalign = 0;
        return opt;
    }
    // The cap comes before the power of 2 test, so \"i3\" is accepted under the default maximum of
    // 1 but is an error after \"!4\".
    if (align > h->maxalign)
        align = h->maxalign;
    // align - 1 works as a bit mask only for a power of 2. At offset 5 with align 4, 5 & 3 is 1
    // and 4 - 1 gives 3 bytes of padding; at offset 8 the difference is 4, which the last mask
    // turns into 0.
    if ((align & (align - 1)) != 0)
        luaL_argerrorL(h->L, 1, "format asks for alignment not power of 2");
    *ntoalign = (align - int(totalsize & size_t(align - 1))) & (align - 1);
    return opt;
}

// Byte i of an item of size bytes, counted from its least significant end, in the chosen order.
static int byteindex(bool islittle, int size, int i)
{
    // In a big-endian item of 4 bytes, byte 0 is at index 3.
    return islittle ? i : size - 1 - i;
}

// Range checks are the caller's part. 258 in 2 bytes gives 02 01 little-endian and 01 02
// big-endian; -2 in 16 bytes is fe and fifteen ff. Testing i against SZINT also keeps the shift
// below 64 bits.
static void packint(luaL_Strbuf* b, unsigned long long n, bool islittle, int size, bool negative)
{
    char buff[MAXINTSIZE];
    for (int i = 0; i < size; i++)
    {
        // Bytes beyond the value's eight extend its sign.
        unsigned char byte = i < SZINT ? uchar(n >> (NB * i)) : negative ? MC : 0;
        buff[byteindex(islittle, size, i)] = char(byte);
    }
    luaL_addlstring(b, buff, size_t(size));
}

static void addzeros(luaL_Strbuf* b, size_t n)
{
    static const char zeros[64] = {};
    // 100 zeros go in as 64 and then 36; zero of them adds nothing.
    for (; n > sizeof(zeros); n -= sizeof(zeros))
        luaL_addlstring(b, zeros, sizeof(zeros));
    luaL_addlstring(b, zeros, n);
}

// Copies size bytes, reversed when the chosen order is not the machine's.
static void copywithorder(char* dest, const char* src, int size, bool islittle)
{
    for (int i = 0; i < size; i++)
        dest[i] = src[islittle == nativelittle ? i : size - 1 - i];
}

// A double as a float; beyond the float range it becomes an infinity as rounding would give.
static float tofloat(double n)
{
    // Halfway between the largest float and 2^128. From here rounding to nearest gives infinity,
    // while smaller values round to the largest float. The cast alone is undefined beyond the
    // float range; a NaN fails both tests and is converted by it.
    const double overflow = 0x1.ffffffp127;
    if (n >= overflow)
        return HUGE_VALF;
    if (n <= -overflow)
        return -HUGE_VALF;
    return float(n);
}

// size is 4 or 8, the only ones getoption gives with Kfloat.
static void packfloat(luaL_Strbuf* b, double n, bool islittle, int size)
{
    char native[8];
    if (size == 4)
    {
        float f = tofloat(n);
        memcpy(native, &f, 4);
    }
    else
        memcpy(native, &n, 8);
    char buff[8];
    copywithorder(buff, native, size, islittle);
    luaL_addlstring(b, buff, size_t(size));
}

// Packs the argument at arg for one data option.
static void packoption(lua_State* L, luaL_Strbuf* b, const Header& h, KOption opt, int size, int arg, size_t* totalsize)
{
    switch (opt)
    {
    case Kint:
    {
        long long n = Vorn::saturateToInt64(luaL_checknumber(L, arg));
        // One byte gives lim = 128, so -128 to 127 pass. From 8 bytes on every 64-bit value fits,
        // and the shift would no longer be valid.
        if (size < SZINT)
        {
            long long lim = 1LL << (size * NB - 1);
            if (n < -lim || n >= lim)
                luaL_argerrorL(L, arg, "integer overflow");
        }
        packint(b, (unsigned long long)n, h.islittle != 0, size, n < 0);
        break;
    }
    case Kuint:
    {
        unsigned long long n = (unsigned long long)Vorn::saturateToInt64(luaL_checknumber(L, arg));
        // In one byte 255 passes and 256 does not. A negative number has its high bits set, so it
        // fails in any size below 8.
        if (size < SZINT && (n >> (size * NB)) != 0)
            luaL_argerrorL(L, arg, "unsigned overflow");
        packint(b, n, h.islittle != 0, size, false);
        break;
    }
    case Kfloat:
        packfloat(b, luaL_checknumber(L, arg), h.islittle != 0, size);
        break;
    case Kchar:
    {
        size_t len;
        const char* s = luaL_checklstring(L, arg, &len);
        if (len > size_t(size))
            luaL_argerrorL(L, arg, "string longer than given size");
        luaL_addlstring(b, s, len);
        // \"c5\" with \"ab\" gives the two letters and three zero bytes.
        addzeros(b, size_t(size) - len);
        break;
    }
    case Kstring:
    {
        size_t len;
        const char* s = luaL_checklstring(L, arg, &len);
        // With \"s1\" the longest string is 255 bytes. The length goes in front as an unsigned
        // integer of this size.
        if (size < SZINT && len >= (size_t(1) << (size * NB)))
            luaL_argerrorL(L, arg, "string length does not fit in given size");
        packint(b, len, h.islittle != 0, size, false);
        luaL_addlstring(b, s, len);
        *totalsize += len;
        break;
    }
    case Kzstr:
    {
        size_t len;
        const char* s = luaL_checklstring(L, arg, &len);
        // A zero inside would end the string too early when it is unpacked.
        if (strlen(s) != len)
            luaL_argerrorL(L, arg, "string contains zeros");
        luaL_addlstring(b, s, len);
        luaL_addchar(b, '\0');
        *totalsize += len + 1;
        break;
    }
    default:
        break;
    }
}

// Unpacking uses this too, to tell which options give a result.
static bool takesargument(KOption opt)
{
    return opt != Kpadding && opt != Kpaddalign && opt != Knop;
}

int str_pack(lua_State* L)
{
    size_t fl;
    const char* fmt = luaL_checklstring(L, 1, &fl);
    FormatCursor cursor = {fmt, fmt + fl};
    Header h;
    initheader(L, &h);
    // The nil keeps the builder's slot apart from the arguments, so a missing argument reads nil.
    lua_pushnil(L);
    luaL_Strbuf b;
    luaL_buffinit(L, &b);
    int arg = 1;
    size_t totalsize = 0;
    while (cursor.p < cursor.end)
    {
        int size, ntoalign;
        KOption opt = getdetails(&h, totalsize, &cursor, &size, &ntoalign);
        // totalsize must match the bytes in the buffer, since alignment is worked out from it. For
        // strings this adds only the fixed part; packoption adds the rest.
        totalsize += size_t(ntoalign) + size_t(size);
        addzeros(&b, size_t(ntoalign));
        if (opt == Kpadding)
            luaL_addchar(&b, '\0');
        else if (takesargument(opt))
            packoption(L, &b, h, opt, size, ++arg, &totalsize);
    }
    luaL_pushresult(&b);
    return 1;
}

// Runs the same option walk as str_pack without values: \"!4bi4\" is 1 + 3 + 4 = 8, and \"bi4\" is
// 5.
int str_packsize(lua_State* L)
{
    size_t fl;
    const char* fmt = luaL_checklstring(L, 1, &fl);
    FormatCursor cursor = {fmt, fmt + fl};
    Header h;
    initheader(L, &h);
    long long totalsize = 0;
    while (cursor.p < cursor.end)
    {
        int size, ntoalign;
        KOption opt = getdetails(&h, size_t(totalsize), &cursor, &size, &ntoalign);
        if (opt == Kstring || opt == Kzstr)
            luaL_argerrorL(L, 1, "variable-length format");
        long long item = (long long)size + ntoalign;
        // Compared by subtraction, before adding, so the total cannot pass the limit even for a
        // moment.
        if (totalsize > MAXSSIZE - item)
            luaL_argerrorL(L, 1, "format result too large");
        totalsize += item;
    }
    lua_pushinteger(L, int(totalsize));
    return 1;
}

// Reads an integer of size bytes; the value goes back as its 64-bit pattern.
static unsigned long long unpackint(lua_State* L, const char* str, bool islittle, int size, bool issigned)
{
    unsigned long long res = 0;
    int limit = size <= SZINT ? size : SZINT;
    // Goes from the most significant byte down, over at most the low eight bytes of the item.
    for (int i = limit - 1; i >= 0; i--)
        res = (res << NB) | uchar(str[byteindex(islittle, size, i)]);
    if (size < SZINT)
    {
        if (issigned)
        {
            // Extends the sign without a branch. For the byte fe, fe ^ 80 is 7e and taking 80 off
            // gives -2; for 7f the two steps cancel out.
            unsigned long long mask = 1ULL << (size * NB - 1);
            res = (res ^ mask) - mask;
        }
        return res;
    }
    // The bytes beyond eight may only extend the value.
    int extension = !issigned || (long long)res >= 0 ? 0 : MC;
    // A 16-byte item is accepted only if its upper eight bytes are all zero, or all ff for a
    // signed negative value.
    for (int i = limit; i < size; i++)
        if (uchar(str[byteindex(islittle, size, i)]) != extension)
            luaL_errorL(L, "%d-byte integer does not fit into Lua Integer", size);
    return res;
}

static double unpackfloat(const char* str, bool islittle, int size)
{
    char native[8];
    copywithorder(native, str, size, islittle);
    if (size == 4)
    {
        float f;
        memcpy(&f, native, 4);
        return double(f);
    }
    double d;
    memcpy(&d, native, 8);
    return d;
}

// Pushes the value of one data option at data + pos; gives back how far past its size a
// variable-length item reaches.
static size_t unpackoption(lua_State* L, const Header& h, KOption opt, int size, const char* data, size_t ld, size_t pos)
{
    bool islittle = h.islittle != 0;
    switch (opt)
    {
    case Kint:
    {
        // The result is a double, so integers beyond 2^53 may be rounded.
        long long v = (long long)unpackint(L, data + pos, islittle, size, true);
        lua_pushnumber(L, double(v));
        return 0;
    }
    case Kuint:
        lua_pushnumber(L, double(unpackint(L, data + pos, islittle, size, false)));
        return 0;
    case Kfloat:
        lua_pushnumber(L, unpackfloat(data + pos, islittle, size));
        return 0;
    case Kchar:
        lua_pushlstring(L, data + pos, size_t(size));
        return 0;
    case Kstring:
    {
        unsigned long long len = unpackint(L, data + pos, islittle, size, false);
        // str_unpack has already checked that the length field fits, so the subtraction cannot
        // wrap, and a huge len is caught without being added to anything.
        if (len > ld - pos - size_t(size))
            luaL_argerrorL(L, 2, "data string too short");
        lua_pushlstring(L, data + pos + size, size_t(len));
        return size_t(len);
    }
    case Kzstr:
    {
        // Relies on the zero that ends every Lua string: if strlen stops only there, pos + len
        // equals ld and the data had no terminator of its own.
        size_t len = strlen(data + pos);
        if (pos + len >= ld)
            luaL_argerrorL(L, 2, "unfinished string for format 'z'");
        lua_pushlstring(L, data + pos, len);
        return len + 1;
    }
    default:
        return 0;
    }
}

int str_unpack(lua_State* L)
{
    size_t fl;
    const char* fmt = luaL_checklstring(L, 1, &fl);
    FormatCursor cursor = {fmt, fmt + fl};
    size_t ld;
    const char* data = luaL_checklstring(L, 2, &ld);
    long long init = str_posrelat(luaL_optinteger(L, 3, 1), ld);
    // A start of 1, of 0 or before the beginning all mean the first byte. A pos equal to ld is
    // allowed, leaving nothing to read.
    size_t pos = init < 2 ? 0 : size_t(init - 1);
    if (pos > ld)
        luaL_argerrorL(L, 3, "initial position out of string");
    Header h;
    initheader(L, &h);
    int n = 0;
    while (cursor.p < cursor.end)
    {
        int size, ntoalign;
        // Alignment counts from the start of the data, not from the starting position given.
        KOption opt = getdetails(&h, pos, &cursor, &size, &ntoalign);
        // pos never exceeds ld, so the subtraction cannot wrap.
        if (size_t(ntoalign) + size_t(size) > ld - pos)
            luaL_argerrorL(L, 2, "data string too short");
        // Room for this value and for the final position pushed after the loop.
        luaL_checkstack(L, 2, "too many results");
        pos += size_t(ntoalign);
        if (takesargument(opt))
        {
            // Adds only the variable part; the fixed size follows below. For 'z' that size is 0
            // and the part includes the zero byte.
            pos += unpackoption(L, h, opt, size, data, ld, pos);
            n++;
        }
        pos += size_t(size);
    }
    // The 1-based position after the last byte read, which can serve as the third argument of a
    // further call.
    lua_pushinteger(L, int(pos + 1));
    return n + 1;
}
