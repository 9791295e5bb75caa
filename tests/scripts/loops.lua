-- Numeric and generic for loops, and while/repeat with break.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local function collect(from, to, step)
    local seen = {}
    if step then
        for i = from, to, step do seen[#seen + 1] = i end
    else
        for i = from, to do seen[#seen + 1] = i end
    end
    return seen
end

local function same(list, expected)
    if #list ~= #expected then return false end
    for i = 1, #list do if list[i] ~= expected[i] then return false end end
    return true
end

-- a table of numeric loops: bounds, fractional and negative steps, empty ranges
local cases = {
    {1, 3, nil, {1, 2, 3}},
    {3, 1, nil, {}},
    {3, 1, -1, {3, 2, 1}},
    {0, 1, 0.25, {0, 0.25, 0.5, 0.75, 1}},
    {1, 0, -0.5, {1, 0.5, 0}},
    {1, 1, 1, {1}},
    {1, 1.5, 1, {1}},
    {1, 3, 0, {}},
    {1, 0 / 0, 1, {}},
    {"1", "3", "1", {1, 2, 3}},
}
for n, case in cases do
    assert(same(collect(case[1], case[2], case[3]), case[4]), "numeric case " .. n)
end

-- a step that is not positive counts down: with step 0 from above the limit it never ends
local spins = 0
for i = 3, 1, 0 do
    spins = spins + 1
    if spins == 100 then break end
end
assert(spins == 100)

-- the loop variable is a copy: assigning it does not change the iteration
local visits = 0
for i = 1, 3 do i = i * 10 visits = visits + 1 end
assert(visits == 3)

fails("loops.lua:54: invalid 'for' limit (number expected, got string)", function() for i = 1, "x" do end end)
fails("loops.lua:55: invalid 'for' initial value (number expected, got nil)", function() for i = nil, 2 do end end)
fails("loops.lua:56: invalid 'for' step (number expected, got table)", function() for i = 1, 2, {} do end end)

-- generic loops over tables visit the array part in order, then the hash part
local sum, keys = 0, 0
for k, v in {10, nil, 30, x = 5} do sum = sum + v keys = keys + 1 end
assert(sum == 45 and keys == 3)

-- a custom stateless iterator, and one with state in its closure
local function range(n)
    return function(limit, i) if i < limit then return i + 1, i * i end end, n, 0
end
local squares = 0
for i, sq in range(4) do squares = squares + sq end
assert(squares == 0 + 1 + 4 + 9)
local function words(list)
    local i = 0
    return function() i = i + 1 return list[i] end
end
local joined = ""
for w in words({"a", "b", "c"}) do joined = joined .. w end
assert(joined == "abc")

-- more loop variables than the iterator gives are nil
for a, b, c, d in range(1) do assert(a == 1 and b == 0 and c == nil and d == nil) end
-- tables iterated with three variables see nil in the third
for k, v, extra in {7} do assert(k == 1 and v == 7 and extra == nil) end

fails("loops.lua:83: attempt to iterate over a number value", function() for x in 5 do end end)
fails("loops.lua:84: attempt to iterate over a nil value", function() for x in nil do end end)

-- break and nested loops
local pairsSeen = 0
for i = 1, 10 do
    for j = 1, 10 do
        if j > i then break end
        pairsSeen = pairsSeen + 1
    end
end
assert(pairsSeen == 55)
local w = 0
while true do w = w + 1 if w >= 7 then break end end
local r = 0
repeat local inner = r r = r + 1 until inner >= 4
assert(w == 7 and r == 5)

-- modifying an existing field while iterating is allowed
local t = {a = 1, b = 2, c = 3}
for k, v in t do t[k] = v * 2 end
assert(t.a == 2 and t.b == 4 and t.c == 6)

print("loops ok", squares, joined, pairsSeen, sum)
