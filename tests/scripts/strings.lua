-- The string library as scripts use it: methods through the string metatable, slices, patterns
-- with every kind of replacement, splitting, formatting and packing.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(string.find(err, expected, 1, true), err)
end

local checks = 0
local function check(cond, what)
    assert(cond, what)
    checks = checks + 1
end

-- methods find the library through the metatable of strings
local s = "Hello, World"
check(getmetatable("").__index == string, "the metatable of strings")
check(s:len() == 12 and s:upper() == "HELLO, WORLD" and s:lower() == "hello, world", "case")
check(("abc"):reverse() == "cba" and (""):reverse() == "", "reverse")
check(s:sub(1, 5) == "Hello" and s:sub(-5) == "World" and s:sub(0) == s and s:sub(8, 3) == "", "sub")
check(string.byte("A") == 65 and #{("abc"):byte(-10, 10)} == 3, "byte")
check(string.char(72, 105) == "Hi" and string.char() == "", "char")

-- the fast builtins and the library functions agree, also where the fast ones decline
local sub, byte, char, len = ({string.sub})[1], ({string.byte})[1], ({string.char})[1], ({string.len})[1]
for i = -6, 6 do
    for j = -6, 6 do
        check(string.sub("hello", i, j) == sub("hello", i, j), "sub " .. i .. " " .. j)
        local a1, a2 = string.byte("hello", i, j)
        local b1, b2 = byte("hello", i, j)
        check(a1 == b1 and a2 == b2, "byte " .. i .. " " .. j)
    end
end
check(string.char(0, 255) == char(0, 255) and string.len("a\0b") == len("a\0b") and len("a\0b") == 3, "char and len")

-- rep doubles its way up; counts at or below zero give the empty string
check(("ab"):rep(3) == "ababab" and ("ab"):rep(0) == "" and ("ab"):rep(-1) == "" and (""):rep(100) == "", "rep")
check(#("xyz"):rep(1000) == 3000 and ("xyz"):rep(1000):sub(2998) == "xyz", "long rep")
fails("resulting string too large", string.rep, "x", 2 ^ 30 + 1)

-- gsub with every kind of replacement
check(("hello world"):gsub("o", "0") == "hell0 w0rld", "string replacement")
local words = {hello = "HI", world = false}
check(("hello world"):gsub("%w+", words) == "HI world", "table replacement, false keeps the match")
check(("a1b22"):gsub("%d+", function(d) return "<" .. #d .. ">" end) == "a<1>b<2>", "function replacement")
check(("abc"):gsub("", "-") == "-a-b-c-", "empty pattern")
local swapped, count = ("key=value, k2=v2"):gsub("(%w+)=(%w+)", "%2=%1")
check(swapped == "value=key, v2=k2" and count == 2, "captures in the replacement")
check(("abc"):gsub("%w", "%0%0", 2) == "aabbc", "limit")
check(("aaa"):gsub("^a", "b") == "baa", "anchored replaces once")
check(("x = 1"):gsub("()=()", "%1%2") == "x 34 1", "position captures as text")
fails("invalid replacement value (a table)", string.gsub, "abc", "b", function() return {} end)
fails("invalid use of '%' in replacement string", string.gsub, "abc", "b", "%")

-- gmatch walks the matches; an empty match moves on by one byte
local seen = ""
for k, v in ("a=1, b=2, c=3"):gmatch("(%w+)=(%w+)") do seen = seen .. k .. v end
check(seen == "a1b2c3", "gmatch pairs")
local n = 0
for _ in ("abc"):gmatch("") do n = n + 1 end
check(n == 4, "empty matches")
local plain = 0
for _ in ("aa"):gmatch("^a") do plain = plain + 1 end
check(plain == 0, "caret is a byte in gmatch")

-- find, match, limits
local first, last = ("x"):rep(300):find(("x?"):rep(150))
check(first == 1 and last == 150, "deep but allowed")
fails("pattern too complex", string.match, ("a"):rep(200), ("a?"):rep(200))
fails("too many captures", string.match, "x", ("()"):rep(33))
check(#{string.match("x", ("()"):rep(32))} == 32, "32 captures")

-- split keeps empty pieces and takes a separator longer than the subject
local pieces = ("a,b,,c,"):split()
check(#pieces == 5 and pieces[3] == "" and pieces[5] == "", "split")
check(#("ab"):split("abc") == 1 and ("ab"):split("abc")[1] == "ab", "long separator")
check(#(""):split("") == 0 and #("abc"):split("") == 3, "empty separator")
check(#("a--b--c"):split("--") == 3, "multibyte separator")

-- format
check(string.format("%5.2f|%-5d|%05d|%x|%X|%o", 3.14159, 42, 42, 255, 255, 8) == " 3.14|42   |00042|ff|FF|10", "numbers")
check(string.format("%d %d", 3.9, -3.9) == "3 -3", "truncation")
check(string.format("%q", "a\n\"\\\r\0") == '"a\\\n\\"\\\\\\r\\000"', "quoted")
check(string.format("%*|%*|%*", nil, true, 1.5) == "nil|true|1.5", "printed form")
check(string.format("%s %10s %-4s|", "x", "right", "l") == "x      right l   |", "strings")
check(string.format("%c%c", 65, 0) == "A\0", "characters")
fails("invalid option '%y' to 'format'", string.format, "%y", 1)
fails("missing argument #3", string.format, "%d %d", 1)

-- pack round trips through both byte orders
local packed = string.pack(">i2 <i2 z s1 d", 258, 258, "zs", "len", 0.5)
check(packed:sub(1, 4) == "\1\2\2\1", "byte orders")
local a, b, z, l, d, after = string.unpack(">i2 <i2 z s1 d", packed)
check(a == 258 and b == 258 and z == "zs" and l == "len" and d == 0.5 and after == #packed + 1, "unpack")
check(string.packsize("!4 b i") == 8 and string.packsize("b i") == 5, "alignment")
fails("data string too short", string.unpack, "i4", "abc")

print("strings:", checks, "checks")
