-- bit32, and integer where the runner opens it: recognised calls (fast paths, folded constants) agree with the
-- same functions behind a table read, and the edges hold.

local function raises(message, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error")
    assert(err == message, err)
end

assert(bit32.band() == 4294967295 and bit32.bor() == 0 and bit32.btest() == true)
assert(bit32.lshift(1, 31) == 2147483648 and bit32.lshift(1, 32) == 0 and bit32.lshift(2, -1) == 1)
assert(bit32.arshift(0x80000000, 1) == 0xC0000000 and bit32.arshift(0x80000000, 40) == 0xFFFFFFFF)
assert(bit32.arshift(0x40000000, 40) == 0 and bit32.bnot(-1) == 0)
assert(bit32.extract(0xF0, 4, 4) == 15 and bit32.extract(0xDEADBEEF, 0, 32) == 0xDEADBEEF)
assert(bit32.countlz(1) == 31 and bit32.countrz(0x80000000) == 31 and bit32.byteswap(0x11223344) == 0x44332211)
raises("trying to access non-existent bits", bit32.extract, 1, 30, 3)
raises("trying to access non-existent bits", bit32.extract, 1, 2147483647, 1)
raises("invalid argument #2 to 'extract' (field cannot be negative)", bit32.extract, 1, -1)
raises("invalid argument #4 to 'replace' (width must be positive)", bit32.replace, 1, 2, 3, 0)
print("bit32: edges and errors")

local values = {0, 1, -1, 2, 3, 5, 31, 32, 33, -31, -32, 40, 0.5, -0.5, 0 / 0, 1 / 0, -1 / 0, 2 ^ 31, 2 ^ 32 + 5,
    2 ^ 31 + 0.5, -2 ^ 31 - 0.5, 2 ^ 53 + 2, -2 ^ 63, 0xDEADBEEF, "6"}
local b = bit32
local plain = {}
local names = {"arshift", "band", "bnot", "bor", "bxor", "btest", "extract", "lrotate", "lshift", "replace", "rrotate",
    "rshift", "countlz", "countrz", "byteswap"}
for i = 1, #names do
    plain[i] = ({bit32[names[i]]})[1]
end

-- Both calls succeed with the same value or both fail with the same message.
local function agree(name, fast, slow)
    local fok, fv = pcall(fast)
    local sok, sv = pcall(slow)
    assert(fok == sok and (fv == sv or (fv ~= fv and sv ~= sv)), name)
end

local compared = 0
for i = 1, #values do
    local x = values[i]
    agree("bnot", function() return b.bnot(x) end, function() return plain[3](x) end)
    agree("countlz", function() return b.countlz(x) end, function() return plain[13](x) end)
    agree("countrz", function() return b.countrz(x) end, function() return plain[14](x) end)
    agree("byteswap", function() return b.byteswap(x) end, function() return plain[15](x) end)
    compared = compared + 4
    for j = 1, #values do
        local y = values[j]
        agree("arshift", function() return b.arshift(x, y) end, function() return plain[1](x, y) end)
        agree("band", function() return b.band(x, y) end, function() return plain[2](x, y) end)
        agree("bor", function() return b.bor(x, y) end, function() return plain[4](x, y) end)
        agree("bxor", function() return b.bxor(x, y) end, function() return plain[5](x, y) end)
        agree("btest", function() return b.btest(x, y) end, function() return plain[6](x, y) end)
        agree("extract", function() return b.extract(x, y) end, function() return plain[7](x, y) end)
        agree("lrotate", function() return b.lrotate(x, y) end, function() return plain[8](x, y) end)
        agree("lshift", function() return b.lshift(x, y) end, function() return plain[9](x, y) end)
        agree("rrotate", function() return b.rrotate(x, y) end, function() return plain[11](x, y) end)
        agree("rshift", function() return b.rshift(x, y) end, function() return plain[12](x, y) end)
        -- constant fields and widths, which the compiler may turn into its own form of extract
        agree("extractk", function() return b.extract(x, 3, 5) end, function() return plain[7](x, 3, 5) end)
        agree("replace", function() return b.replace(x, y, 28, 4) end, function() return plain[10](x, y, 28, 4) end)
        compared = compared + 12
        for k = 1, #values, 3 do
            local z = values[k]
            agree("extract3", function() return b.extract(x, y, z) end, function() return plain[7](x, y, z) end)
            agree("replace3", function() return b.replace(x, 7, y, z) end, function() return plain[10](x, 7, y, z) end)
            agree("band3", function() return b.band(x, y, z) end, function() return plain[2](x, y, z) end)
            compared = compared + 3
        end
    end
end
print("bit32: recognised and plain calls agree:", compared, "comparisons")

-- The integer library exists only where VornIntegerLibrary is on; where it does, its recognised calls agree too.
if integer then
    local i = integer
    local ints = {i.create(0), i.create(1), i.create(-1), i.create(7), i.create(-7), i.create(63), i.create(64),
        i.create(-64), i.minsigned, i.maxsigned, i.create(2 ^ 40)}
    local div, idiv, rem, mod = ({i.div})[1], ({i.idiv})[1], ({i.rem})[1], ({i.mod})[1]
    local lshift, arshift, extract = ({i.lshift})[1], ({i.arshift})[1], ({i.extract})[1]
    for p = 1, #ints do
        local x = ints[p]
        for q = 1, #ints do
            local y = ints[q]
            agree("div", function() return i.div(x, y) end, function() return div(x, y) end)
            agree("idiv", function() return i.idiv(x, y) end, function() return idiv(x, y) end)
            agree("rem", function() return i.rem(x, y) end, function() return rem(x, y) end)
            agree("mod", function() return i.mod(x, y) end, function() return mod(x, y) end)
            agree("lshift", function() return i.lshift(x, y) end, function() return lshift(x, y) end)
            agree("arshift", function() return i.arshift(x, y) end, function() return arshift(x, y) end)
            agree("extract", function() return i.extract(x, y) end, function() return extract(x, y) end)
        end
    end
    assert(i.idiv(i.create(-1), i.create(2)) == i.create(-1), "floor division")
    raises("integer overflow", i.idiv, i.minsigned, i.create(-1))
    raises("division by zero", i.idiv, i.minsigned, i.create(0))
end
