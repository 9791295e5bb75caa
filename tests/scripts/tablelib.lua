-- The table library as scripts use it: sequences, sorting, searching, preset sizes and
-- frozen tables.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local function joined(t)
    return table.concat(t, ",")
end

-- insert and remove shift the elements after the position
local t = {1, 2, 3}
table.insert(t, 4)
table.insert(t, 1, 0)
table.insert(t, 3, "m")
assert(joined(t) == "0,1,m,2,3,4")
assert(table.remove(t, 3) == "m" and table.remove(t) == 4 and table.remove(t, 1) == 0)
assert(joined(t) == "1,2,3" and table.remove({}) == nil)
table.insert(t, 10, "far")
assert(#t == 3 and t[10] == "far")
fails("wrong number of arguments to 'insert'", table.insert, t, 1, 2, 3)

-- unpack, pack and the global unpack
local a, b, c = table.unpack({1, 2}, 1, 3)
assert(a == 1 and b == 2 and c == nil)
assert(unpack({5, 6, 7}, 2) == 6)
local packed = table.pack(1, nil, 3)
assert(packed.n == 3 and packed[3] == 3)
fails("too many results to unpack", table.unpack, {}, 1, 1e8)

-- move: overlapping ranges in both directions, and into another table
local m = {1, 2, 3, 4, 5}
table.move(m, 1, 3, 2)
assert(joined(m) == "1,1,2,3,5")
table.move(m, 2, 5, 1)
assert(joined(m) == "1,2,3,5,5")
local dest = table.move({7, 8}, 1, 2, 3, {1, 2})
assert(joined(dest) == "1,2,7,8")

-- concat, maxn, find and create
assert(table.concat({1, 2.5, "x"}, ", ") == "1, 2.5, x")
fails("invalid value (table) at index 2 in table for 'concat'", table.concat, {1, {}})
assert(table.maxn({[2 ^ 53] = true, [1.5] = true}) == 2 ^ 53 and table.maxn({}) == 0)
assert(table.find({1, 2, nil, 3}, 3) == nil and table.find({"a", "b", "a"}, "a", 2) == 3)
local filled = table.create(4, "v")
assert(#filled == 4 and filled[4] == "v")

-- frozen tables refuse writes of every kind; a clone is writable
local frozen = table.freeze({3, 1, 2})
assert(table.isfrozen(frozen))
fails("tablelib.lua:53: attempt to modify a readonly table", function() frozen[1] = 0 end)
fails("attempt to modify a readonly table", table.insert, frozen, 4)
fails("attempt to modify a readonly table", table.sort, frozen)
fails("attempt to modify a readonly table", table.clear, frozen)
local copy = table.clone(frozen)
table.sort(copy)
assert(not table.isfrozen(copy) and joined(copy) == "1,2,3" and joined(frozen) == "3,1,2")
table.clear(copy)
assert(next(copy) == nil)

-- sort: a pseudo-random sequence, a reversed comparison, and comparisons that misbehave
local seed = 12345
local numbers = {}
for i = 1, 300 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    numbers[i] = seed % 1000
end
table.sort(numbers)
for i = 2, #numbers do assert(numbers[i - 1] <= numbers[i]) end
table.sort(numbers, function(x, y) return x > y end)
for i = 2, #numbers do assert(numbers[i - 1] >= numbers[i]) end
local words = {"pear", "apple", "fig"}
table.sort(words)
assert(joined(words) == "apple,fig,pear")

fails("invalid order function for sorting", table.sort, numbers, function() return true end)
local growing = {5, 4, 3, 2, 1}
fails("table modified during sorting", table.sort, growing, function(x, y)
    growing[#growing + 1] = 0
    return x < y
end)
fails("attempt to compare string < number", table.sort, {1, "x", 2})

print("tablelib", joined(words), numbers[1], numbers[#numbers], #numbers)
