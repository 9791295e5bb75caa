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
-- The same functions behind a table read, which the compiler cannot recognise.
local plain = {}
for _, name in ipairs({"arshift", "band", "bnot", "bor", "bxor", "btest", "extract", "lrotate", "lshift", "replace",
    "rrotate", "rshift", "countlz", "countrz", "byteswap"}) do
    plain[name] = ({bit32[name]})[1]
end

-- A plain call's error is the library's own (the recognised call then raises it too); a refused allocation
-- goes on as the error it is.
local function failed(err)
    if err == "not enough memory" then
        error(err, 0)
    end
end

local function same(name, fast, slow)
    assert(fast == slow or (fast ~= fast and slow ~= slow), name)
end

local compared = 0
for i = 1, #values do
    local x = values[i]
    same("bnot", bit32.bnot(x), plain.bnot(x))
    same("countlz", bit32.countlz(x), plain.countlz(x))
    same("countrz", bit32.countrz(x), plain.countrz(x))
    same("byteswap", bit32.byteswap(x), plain.byteswap(x))
    same("extractk", bit32.extract(x, 3, 5), plain.extract(x, 3, 5))
    compared = compared + 5
    for j = 1, #values do
        local y = values[j]
        same("arshift", bit32.arshift(x, y), plain.arshift(x, y))
        same("band", bit32.band(x, y), plain.band(x, y))
        same("bor", bit32.bor(x, y), plain.bor(x, y))
        same("bxor", bit32.bxor(x, y), plain.bxor(x, y))
        same("btest", bit32.btest(x, y), plain.btest(x, y))
        same("lrotate", bit32.lrotate(x, y), plain.lrotate(x, y))
        same("lshift", bit32.lshift(x, y), plain.lshift(x, y))
        same("rrotate", bit32.rrotate(x, y), plain.rrotate(x, y))
        same("rshift", bit32.rshift(x, y), plain.rshift(x, y))
        same("replace", bit32.replace(x, y, 28, 4), plain.replace(x, y, 28, 4))
        compared = compared + 10
        local ok, slow = pcall(plain.extract, x, y)
        if ok then
            same("extract", bit32.extract(x, y), slow)
            compared = compared + 1
        else
            failed(slow)
        end
        for k = 1, #values, 3 do
            local z = values[k]
            same("band3", bit32.band(x, y, z), plain.band(x, y, z))
            ok, slow = pcall(plain.extract, x, y, z)
            if ok then
                same("extract3", bit32.extract(x, y, z), slow)
            else
                failed(slow)
            end
            ok, slow = pcall(plain.replace, x, 7, y, z)
            if ok then
                same("replace3", bit32.replace(x, 7, y, z), slow)
            else
                failed(slow)
            end
            compared = compared + 3
        end
    end
end
print("bit32: recognised and plain calls agree:", compared, "comparisons")

-- The integer library exists only where VornIntegerLibrary is on; where it does, its recognised calls agree too.
if integer then
    local ints = {integer.create(0), integer.create(1), integer.create(-1), integer.create(7), integer.create(-7),
        integer.create(63), integer.create(64), integer.create(-64), integer.minsigned, integer.maxsigned,
        integer.create(2 ^ 40)}
    local div, idiv, rem, mod = ({integer.div})[1], ({integer.idiv})[1], ({integer.rem})[1], ({integer.mod})[1]
    local lshift, arshift, extract = ({integer.lshift})[1], ({integer.arshift})[1], ({integer.extract})[1]
    for p = 1, #ints do
        local x = ints[p]
        for q = 1, #ints do
            local y = ints[q]
            same("lshift", integer.lshift(x, y), lshift(x, y))
            same("arshift", integer.arshift(x, y), arshift(x, y))
            local ok, slow = pcall(div, x, y)
            if ok then
                same("div", integer.div(x, y), slow)
                same("idiv", integer.idiv(x, y), idiv(x, y))
            else
                failed(slow)
            end
            ok, slow = pcall(rem, x, y)
            if ok then
                same("rem", integer.rem(x, y), slow)
                same("mod", integer.mod(x, y), mod(x, y))
            else
                failed(slow)
            end
            ok, slow = pcall(extract, x, y)
            if ok then
                same("extract", integer.extract(x, y), slow)
            else
                failed(slow)
            end
        end
    end
    assert(integer.idiv(integer.create(-1), integer.create(2)) == integer.create(-1), "floor division")
    raises("integer overflow", integer.idiv, integer.minsigned, integer.create(-1))
    raises("division by zero", integer.idiv, integer.minsigned, integer.create(0))
end
