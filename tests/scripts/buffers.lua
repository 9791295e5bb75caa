-- Buffers: typed reads and writes in little-endian order, the bounds of every access (a failed one changes
-- nothing), strings, copies, fills and bit fields, through recognised calls and through plain ones alike.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local OOB = "buffer access out of bounds"
local checked = 0

-- Each access at the last offset that fits, one past it, at -1 and at 2^32 (which must not wrap to 0).
local accesses = {
    {"readi8", "writei8", 1}, {"readu8", "writeu8", 1}, {"readi16", "writei16", 2}, {"readu16", "writeu16", 2},
    {"readi32", "writei32", 4}, {"readu32", "writeu32", 4}, {"readf32", "writef32", 4}, {"readf64", "writef64", 8},
}
local b = buffer.create(16)
for i = 1, #accesses do
    local read, write, size = buffer[accesses[i][1]], buffer[accesses[i][2]], accesses[i][3]
    local last = buffer.len(b) - size
    write(b, last, 1)
    assert(read(b, last) == 1)
    local before = buffer.tostring(b)
    fails(OOB, read, b, last + 1)
    fails(OOB, write, b, last + 1, 1)
    fails(OOB, read, b, -1)
    fails(OOB, write, b, -1, 1)
    fails(OOB, read, b, 2 ^ 32)
    fails(OOB, write, b, 2 ^ 32, 1)
    assert(buffer.tostring(b) == before)
    checked = checked + 1
end

-- The same edges through calls the compiler recognises.
assert(buffer.readu32(b, 12) == buffer.readu8(b, 12) + buffer.readu8(b, 13) * 256 + buffer.readu16(b, 14) * 65536)
assert(not pcall(function() return buffer.readu32(b, 13) end))
assert(not pcall(function() return buffer.readu8(b, -1) end))
assert(not pcall(function() buffer.writeu8(b, 16, 1) end))
assert(not pcall(function() buffer.writef64(b, 9, 1) end))

-- Typed goldens: byte order, truncation to the low bits, signed and unsigned views, float rounding.
b = buffer.create(8)
buffer.writeu32(b, 0, 0x04030201)
assert(buffer.readu8(b, 0) == 1 and buffer.readu8(b, 1) == 2 and buffer.readu8(b, 2) == 3 and buffer.readu8(b, 3) == 4)
assert(buffer.readu16(b, 1) == 0x0302)
buffer.writeu8(b, 0, 256)
assert(buffer.readu8(b, 0) == 0)
buffer.writei8(b, 0, -1)
assert(buffer.readi8(b, 0) == -1 and buffer.readu8(b, 0) == 255)
buffer.writeu8(b, 0, 300)
assert(buffer.readu8(b, 0) == 44)
buffer.writei16(b, 0, -2)
assert(buffer.readi16(b, 0) == -2 and buffer.readu16(b, 0) == 65534)
buffer.writei32(b, 0, -1)
assert(buffer.readi32(b, 0) == -1 and buffer.readu32(b, 0) == 4294967295)
buffer.writeu32(b, 0, 2 ^ 32 + 5)
assert(buffer.readu32(b, 0) == 5)
buffer.writef32(b, 0, 0.1)
assert(buffer.readu32(b, 0) == 0x3DCCCCCD and buffer.readf32(b, 0) == 0.10000000149011612)
buffer.writef64(b, 0, 1.5)
assert(buffer.readu32(b, 0) == 0 and buffer.readu32(b, 4) == 0x3FF80000 and buffer.readf64(b, 0) == 1.5)
buffer.writef64(b, 0, -0.0)
assert(buffer.readu8(b, 7) == 0x80)
-- The value is checked before the offset.
fails("invalid argument #3 to 'writeu8' (number expected, got nil)", buffer.writeu8, b, 100, nil)
fails("missing argument #3 to 'writef64' (number expected)", buffer.writef64, b, 100)
checked = checked + 1

-- Strings in and out.
b = buffer.fromstring("hello")
assert(buffer.len(b) == 5 and buffer.tostring(b) == "hello")
assert(buffer.readstring(b, 1, 3) == "ell" and buffer.readstring(b, 5, 0) == "")
fails(OOB, buffer.readstring, b, 3, 3)
fails("invalid argument #3 to 'readstring' (size)", buffer.readstring, b, 0, -1)
buffer.writestring(b, 0, "HEL")
buffer.writestring(b, 3, "xyz", 1)
assert(buffer.tostring(b) == "HELxo")
fails("string length overflow", buffer.writestring, b, 0, "ab", 3)
fails("invalid argument #4 to 'writestring' (count)", buffer.writestring, b, 0, "ab", -1)
fails(OOB, buffer.writestring, b, 3, "abc")
assert(buffer.tostring(b) == "HELxo")
assert(buffer.len(buffer.create(0)) == 0 and buffer.tostring(buffer.fromstring("")) == "")
fails("invalid argument #1 to 'create' (size)", buffer.create, -1)
fails("memory allocation error: block too big", buffer.create, 2 ^ 30 + 1)
checked = checked + 1

-- Copies behave like memmove within one buffer; any range outside a buffer fails before a byte moves.
b = buffer.fromstring("0123456789")
buffer.copy(b, 2, b, 0, 5)
assert(buffer.tostring(b) == "0101234789")
b = buffer.fromstring("0123456789")
buffer.copy(b, 0, b, 2, 5)
assert(buffer.tostring(b) == "2345656789")
buffer.copy(b, 0, buffer.fromstring("ab"))
buffer.copy(b, 8, buffer.fromstring("xyz"), 1)
assert(buffer.tostring(b) == "ab456567yz")
fails(OOB, buffer.copy, b, 6, b, 0, 5)
fails(OOB, buffer.copy, b, 0, b, 11)
fails(OOB, buffer.copy, b, 0, b, -1)
fails(OOB, buffer.copy, b, 0, b, 0, -1)
fails(OOB, buffer.copy, b, -1, b, 0, 1)
fails(OOB, buffer.copy, b, 0, b, 2 ^ 31)
assert(buffer.tostring(b) == "ab456567yz")
buffer.copy(b, 10, b, 10)
checked = checked + 1

-- Fills use the low 8 bits of the value; the count defaults to the rest of the buffer.
b = buffer.create(4)
buffer.fill(b, 0, 0x1FF)
assert(buffer.readu32(b, 0) == 0xFFFFFFFF)
buffer.fill(b, 2, 7)
buffer.fill(b, 1, 0, 1)
assert(buffer.readu32(b, 0) == 0x070700FF)
buffer.fill(b, 4, 9)
fails(OOB, buffer.fill, b, 3, 1, 2)
fails(OOB, buffer.fill, b, -1, 1, 1)
fails(OOB, buffer.fill, b, 0, 1, -1)
fails(OOB, buffer.fill, b, 5, 1)
assert(buffer.readu32(b, 0) == 0x070700FF)
checked = checked + 1

-- Bit fields cross byte borders; NaN, infinities and offsets past the end address no bit.
b = buffer.fromstring("\128\1")
assert(buffer.readbits(b, 7, 2) == 3 and buffer.readbits(b, 0, 0) == 0 and buffer.readbits(b, 15, 1) == 0)
assert(buffer.readbits(b, 0, 16) == 0x0180 and buffer.readbits(b, 7.9, 1) == 1 and buffer.readbits(b, -0.5, 1) == 0)
fails("bit count is out of range of [0; 32]", buffer.readbits, b, 0, 33)
fails("bit count is out of range of [0; 32]", buffer.readbits, b, 0, -1)
fails(OOB, buffer.readbits, b, -1, 1)
fails(OOB, buffer.readbits, b, 16, 1)
fails(OOB, buffer.readbits, b, 0 / 0, 1)
fails(OOB, buffer.readbits, b, 1 / 0, 0)
fails(OOB, buffer.readbits, b, -1 / 0, 0)
fails(OOB, buffer.readbits, b, 2 ^ 63, 8)
b = buffer.create(5)
buffer.writebits(b, 3, 10, 0x3FF)
assert(buffer.readu32(b, 0) == 0x1FF8)
buffer.writebits(b, 4, 4, 0)
assert(buffer.readu32(b, 0) == 0x1F08)
buffer.writebits(b, 8, 32, 2 ^ 32 + 0xABCDEF12)
assert(buffer.readu32(b, 1) == 0xABCDEF12 and buffer.readu8(b, 0) == 0x08)
assert(buffer.readbits(b, 8, 32) == 0xABCDEF12)
fails(OOB, buffer.writebits, b, 0 / 0, 1, 1)
fails(OOB, buffer.writebits, b, 39, 2, 3)
fails(OOB, buffer.writebits, b, 2 ^ 64, 1, 1)
assert(buffer.readu8(b, 0) == 0x08 and buffer.readu32(b, 1) == 0xABCDEF12)
checked = checked + 1

-- 64-bit integer values come with the integer library; they are stored as their eight bytes.
if buffer.readinteger then
    b = buffer.fromstring("\1\2\3\4\5\6\7\8\0\0\0\0\0\0\0\0")
    buffer.writeinteger(b, 8, buffer.readinteger(b, 0))
    assert(buffer.readstring(b, 8, 8) == "\1\2\3\4\5\6\7\8")
    fails("invalid argument #3 to 'writeinteger' (integer expected, got number)", buffer.writeinteger, b, 0, 1)
    fails(OOB, buffer.readinteger, b, 9)
end

print("buffers checked", checked)
