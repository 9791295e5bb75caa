-- Table access through every path: array and hash parts, number keys of all kinds, string
-- keys with slot predictions across rehashes, globals, constructors, length and concatenation.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

-- integer-valued floats and -0 are the same keys as the integers
local t = {}
t[1] = "one"
t[2.0] = "two"
t[0] = "zero"
assert(t[1.0] == "one" and t[2] == "two" and t[-0] == "zero" and t[0.0] == "zero")
t[1.5] = "half"
assert(t[1.5] == "half" and t[1] == "one" and t[3 / 2] == "half")
local k = 2
assert(t[k] == "two" and t[k - 1] == "one" and t[k * 0.75] == "half")

-- array slots by constant index, by register and past the end
local a = {10, 20, 30}
assert(a[1] == 10 and a[3] == 30 and a[4] == nil and a[0] == nil and a[-1] == nil)
a[4] = 40
a[#a + 1] = 50
assert(#a == 5 and a[5] == 50)
for i = 6, 100 do a[i] = i end
assert(#a == 100 and a[100] == 100 and a[64] == 64)

-- holes: the border of {10, nil, 30} is 3 or 1, and iteration skips the hole
local holes = {10, nil, 30}
local n = #holes
assert(n == 3 or n == 1)
local visited = 0
for _, v in holes do visited = visited + v end
assert(visited == 40)

-- string keys: present, absent, deleted and re-added, with many keys forcing rehashes
local h = {alpha = 1}
assert(h.alpha == 1 and h.beta == nil)
for i = 1, 200 do h["key" .. i] = i end
local function readAlpha(x) return x.alpha end
for round = 1, 3 do
    assert(readAlpha(h) == 1)
    h["more" .. round] = round
end
h.alpha = nil
assert(h.alpha == nil and readAlpha(h) == nil)
h.alpha = 2
assert(readAlpha(h) == 2 and h.key200 == 200)
local sum = 0
for key, v in h do if v ~= nil then sum = sum + 1 end end
assert(sum == 204)

-- globals, including ones made after rehashes of the environment
counterGlobal = 0
for i = 1, 50 do
    counterGlobal = counterGlobal + 1
    _G_absent_check = nil
end
for i = 1, 100 do rawname = i end
assert(counterGlobal == 50 and rawname == 100 and undefinedGlobal == nil)

-- constructors: positional values after a call expand, nested tables, mixed parts
local function three() return 1, 2, 3 end
local c = {0, three()}
assert(#c == 4 and c[4] == 3)
local mixed = {1, 2, x = "x", [10] = 10, "three", nested = {deep = {value = 42}}}
assert(mixed[3] == "three" and mixed.x == "x" and mixed[10] == 10 and mixed.nested.deep.value == 42)
local big = {}
for i = 1, 300 do big[i] = i end
local copy = {table_unpack_absent, big[1], big[300]}
assert(copy[2] == 1 and copy[3] == 300)

-- indexing values that are not tables
fails("tables.lua:75: attempt to index nil with 'field'", function() local v return v.field end)
fails("tables.lua:76: attempt to index number with 'x'", function() local v = 5 v.x = 1 end)
fails("tables.lua:77: attempt to index boolean with number", function() local v = true return v[1] end)
fails("tables.lua:78: attempt to index nil with 'deeper'", function() return mixed.absent.deeper end)

-- length of strings and tables
assert(#"" == 0 and #"abc" == 3 and #"a\0b" == 3 and #{} == 0 and #{1, 2} == 2)
fails("tables.lua:82: attempt to get length of a number value", function() return #5 end)

-- concatenation: strings, numbers in their shortest form, chains, long results
assert("a" .. 1 .. "b" == "a1b" and 1 .. "" == "1" and "" .. 2.5 == "2.5" and 10 .. 20 == "1020")
assert(-0.0 .. "" == "-0" and 1e100 .. "" == "1e+100" and (0 / 0) .. "" ~= "" and 2 ^ 53 .. "" == "9007199254740992")
local piece = "0123456789"
local long = ""
for i = 1, 60 do long = long .. piece end
assert(#long == 600)
local joined = piece .. piece .. piece .. piece .. piece .. piece .. piece .. piece .. piece .. piece
assert(#joined == 100 and joined == ("0123456789" .. "0123456789" .. "0123456789" .. "0123456789" .. "0123456789" ..
    "0123456789" .. "0123456789" .. "0123456789" .. "0123456789" .. "0123456789"))
assert(long .. long == long .. long and #(long .. long) == 1200)
fails("tables.lua:95: attempt to concatenate string with nil", function() local v return "x" .. v end)
fails("tables.lua:96: attempt to concatenate table with string", function() return {} .. "x" end)
fails("tables.lua:97: attempt to concatenate boolean with number", function() return true .. 1 end)

-- __concat sees the operands as they are, after the strings and numbers to its right are joined
local joins = setmetatable({}, {__concat = function(a, b)
    return (type(a) == "table" and "T" or type(a)) .. "+" .. (type(b) == "table" and "T" or type(b))
end})
assert(joins .. 1 .. 2 == "T+string" and "a" .. "b" .. joins == "astring+T" and 1 .. joins == "number+T")
local digits = ""
for i = 1, 200 do digits = digits .. i end
assert(#digits == 492 and digits:sub(-6) == "199200")
assert(#(digits .. 0.5 .. digits .. -1e300) == 492 * 2 + 3 + 7)
-- strings compare by unsigned bytes
assert("\128" > "\127" and "\255" > "z" and "\0" < "\1" and "a\255" < "b" and not ("\200" < "\200"))

-- -0 and integer-valued floats are the keys 0 and the integers, in the hash and in the array part
local keyed = {}
local negzero = -(keyed[1] or 0)
keyed[negzero] = "zero"
keyed[1.0], keyed[2 ^ 53] = "one", "big"
local seen = 0
for k in keyed do seen = seen + 1 end
assert(seen == 3 and keyed[0] == "zero" and rawget(keyed, 0) == "zero" and keyed[1] == "one" and keyed[2 ^ 53 + 1] == "big")
local floats = {}
for i = 1, 8 do floats[i + 0.0] = i end
assert(#floats == 8 and rawget(floats, 8) == 8 and floats[4.0] == 4)

-- readonly tables refuse every write, the raw ones included, even to a present key
local frozen = table.freeze({x = 1, 10})
fails("tables.lua:125: attempt to modify a readonly table", function() frozen.x = 2 end)
fails("tables.lua:126: attempt to modify a readonly table", function() frozen[1] = 2 end)
fails("attempt to modify a readonly table", rawset, frozen, "x", 2)
fails("attempt to modify a readonly table", setmetatable, frozen, {})
assert(frozen.x == 1 and frozen[1] == 10 and getmetatable(frozen) == nil)

-- number keys near array indices never reach an array slot: beyond 32 bits, fractions, NaN, infinities
local slots = {}
for i = 1, 8 do slots[i] = i * 10 end
local near = {2 ^ 32 + 1, -2 ^ 32 + 2, 2 ^ 52 + 3, 1 + 2 ^ -30, 3 - 2 ^ -40, -0.5, 2 ^ 31 + 1, -2 ^ 31, 1 / 0, -1 / 0, 0 / 0}
for _, key in ipairs(near) do
    assert(slots[key] == nil)
    if key == key then
        slots[key] = "near"
        assert(slots[key] == "near")
    end
end
for i = 1, 8 do assert(slots[i] == i * 10) end

-- array parts made by constructors, emptied by a rehash that finds no integer key left, and made again
local remade = 0
for n = 1, 33 do
    local t = {n, n + 1}
    for i = 3, n do t[i] = i end
    for i = 1, n + 1 do t[i] = nil end
    for i = 1, 5 do t["k" .. i] = i end
    for i = 1, n do t[i] = -i end
    assert(#t == n and t[n] == -n and t.k5 == 5)
    remade = remade + t[1]
end
assert(remade == -33)

print("tables ok", #a, sum, #long, "a" .. 1 .. "b", mixed.nested.deep.value)
