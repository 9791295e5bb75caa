-- utf8: encoding, strict decoding (overlong forms, surrogates, truncated sequences and values past U+10FFFF are
-- invalid), counting, offsets and iteration, with their errors.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local function same(got, ...)
    local want = {...}
    assert(#got == #want, "count " .. #got)
    for i = 1, #want do
        assert(got[i] == want[i], "value " .. i)
    end
end

local checked = 0

-- Encodings of 1 to 4 bytes; surrogates are encoded, values past the last code point are refused.
assert(utf8.char(0x41) == "A" and utf8.char() == "")
assert(utf8.char(0x80) == "\xC2\x80" and utf8.char(0x7FF) == "\xDF\xBF" and utf8.char(0x800) == "\xE0\xA0\x80")
assert(utf8.char(0xFFFF) == "\xEF\xBF\xBF" and utf8.char(0x10000) == "\xF0\x90\x80\x80")
assert(utf8.char(0x10FFFF) == "\xF4\x8F\xBF\xBF" and utf8.char(0xD800) == "\xED\xA0\x80")
assert(utf8.char(72, 0x20AC, 0x10348, 0) == "H\xE2\x82\xAC\xF0\x90\x8D\x88\0")
fails("invalid argument #1 to 'char' (value out of range)", utf8.char, 0x110000)
fails("invalid argument #2 to 'char' (value out of range)", utf8.char, 65, -1)
checked = checked + 1

-- Decoding, and each kind of invalid sequence.
local euro = "\xE2\x82\xAC"
same({utf8.codepoint("A" .. euro .. "\xF4\x8F\xBF\xBF", 1, -1)}, 65, 0x20AC, 0x10FFFF)
same({utf8.codepoint(euro)}, 0x20AC)
same({utf8.codepoint("abc", 3, 2)})
same({utf8.codepoint("abc", -1)}, 99)
fails("invalid argument #3 to 'codepoint' (out of range)", utf8.codepoint, "abc", 1, 4)
fails("invalid argument #2 to 'codepoint' (out of range)", utf8.codepoint, "abc", -4)
local invalid = {
    "\xC0\x80", -- overlong 0
    "\xC1\xBF", -- overlong 0x7F
    "\xE0\x9F\xBF", -- overlong 0x7FF
    "\xF0\x8F\xBF\xBF", -- overlong 0xFFFF
    "\xED\xA0\x80", -- surrogate
    "\xED\xBF\xBF", -- surrogate
    "\xF4\x90\x80\x80", -- 0x110000
    "\xF8\x88\x80\x80\x80", -- five bytes
    "\xFF\xBF\xBF\xBF\xBF\xBF\xBF\xBF", -- a lead byte of seven continuations
    "\xE2\x82", -- truncated
    "\xF0\x90\x8D", -- truncated
    "\x80", -- lone continuation
    "\xC2A", -- continuation missing
}
for i = 1, #invalid do
    local s = invalid[i]
    local count, at = utf8.len(s)
    assert(count == nil and at == 1)
    count, at = utf8.len("ab" .. s)
    assert(count == nil and at == 3)
    fails("invalid UTF-8 code", utf8.codepoint, s)
    checked = checked + 1
end

-- Counting between positions: a sequence starting inside the range counts whole.
local mixed = "a" .. euro .. "b" -- bytes a, E2 82 AC, b
assert(utf8.len(mixed) == 3 and utf8.len("") == 0 and utf8.len(mixed, 2, 2) == 1 and utf8.len(mixed, 6) == 0)
assert(utf8.len(mixed, -1) == 1 and utf8.len(mixed, 1, -2) == 2)
local count, at = utf8.len(mixed, 3)
assert(count == nil and at == 3)
fails("invalid argument #2 to 'len' (initial position out of string)", utf8.len, "", 2)
fails("invalid argument #2 to 'len' (initial position out of string)", utf8.len, "abc", 5)
fails("invalid argument #3 to 'len' (final position out of string)", utf8.len, "abc", 1, 4)
checked = checked + 1

-- Offsets: n = 0 finds the start of the character holding byte i; others walk characters.
assert(utf8.offset(mixed, 0, 4) == 2 and utf8.offset(mixed, 0, 2) == 2 and utf8.offset(mixed, 0, 1) == 1)
assert(utf8.offset(mixed, 1) == 1 and utf8.offset(mixed, 2) == 2 and utf8.offset(mixed, 3) == 5 and utf8.offset(mixed, 4) == 6)
assert(utf8.offset(mixed, 5) == nil and utf8.offset("", 1) == 1 and utf8.offset("", 2) == nil)
assert(utf8.offset(mixed, -1) == 5 and utf8.offset(mixed, -2) == 2 and utf8.offset(mixed, -3) == 1 and utf8.offset(mixed, -4) == nil)
assert(utf8.offset(mixed, 1, -1) == 5 and utf8.offset(mixed, -1, 5) == 2)
fails("initial position is a continuation byte", utf8.offset, mixed, 1, 3)
fails("initial position is a continuation byte", utf8.offset, mixed, -1, 4)
fails("invalid argument #3 to 'offset' (position out of range)", utf8.offset, mixed, 1, 7)
fails("invalid argument #3 to 'offset' (position out of range)", utf8.offset, mixed, 1, -7)
fails("invalid argument #3 to 'offset' (position out of range)", utf8.offset, mixed, 1, 0)
checked = checked + 1

-- Iteration gives each start position and code point; a broken sequence stops it with an error.
local positions, codes = {}, {}
for p, c in utf8.codes("A" .. euro .. "\xF0\x90\x8D\x88") do
    positions[#positions + 1] = p
    codes[#codes + 1] = c
end
same(positions, 1, 2, 5)
same(codes, 65, 0x20AC, 0x10348)
for p in utf8.codes("") do
    error("the empty string has no characters")
end
local iterate = utf8.codes("")
assert(iterate("ab", 2) == nil and iterate("ab", 5) == nil)
fails("invalid UTF-8 code", iterate, "a\xE2\x82", 1)
fails("invalid UTF-8 code", iterate, "\xC0\x80", 0)
fails("invalid UTF-8 code", iterate, "a\x80", 0)
assert(not pcall(function() for _ in utf8.codes("ab\xF0\x90") do end end))
checked = checked + 1

-- The pattern of one sequence holds a zero byte.
assert(#utf8.charpattern == 14 and utf8.charpattern == "[\0-\x7F\xC2-\xF4][\x80-\xBF]*")

print("utf8 checked", checked)
