-- Equality between registers: every pair of tags, NaN, -0, values of one tag that differ, and
-- __eq on tables and userdata that share a metatable, differ in it or are the same object.
local nan = 0 / 0
local t1, t2 = {}, {}
local f1 = function() end
local co = coroutine.create(f1)
local u1, u2 = newproxy(), newproxy()
-- each value with its class: values are equal exactly when their classes are (NaN has none)
local cases = {
    {nil, "nil"}, {false, "false"}, {true, "true"},
    {0, "0"}, {-0, "0"}, {1, "1"}, {1 / 0, "inf"}, {nan, nil},
    {"a", "a"}, {("ab"):sub(1, 1), "a"}, {"b", "b"},
    {t1, "t1"}, {t2, "t2"}, {f1, "f1"}, {print, "print"}, {co, "co"}, {u1, "u1"}, {u2, "u2"},
    {vector.create(1, 2, 3), "v"}, {vector.create(1, 2, 3), "v"}, {vector.create(1, 2, 4), "w"},
    {vector.create(nan, 0, 0), nil}, {buffer.create(1), "buffer"},
}
if integer then
    cases[#cases + 1] = {integer.create(1), "i1"}
    cases[#cases + 1] = {integer.create(1), "i1"}
end
local compared = 0
for i = 1, #cases do
    for j = 1, #cases do
        local a, b = cases[i][1], cases[j][1]
        local expected = cases[i][2] ~= nil and cases[i][2] == cases[j][2]
        local eq, ne = false, false
        if a == b then eq = true end
        if a ~= b then ne = true end
        assert(eq == expected and ne == not expected, i .. " vs " .. j)
        assert((a == b) == expected and (a ~= b) == not expected, i .. " vs " .. j)
        compared = compared + 1
    end
end

-- __eq decides for two tables that share a metatable, and for one table or userdata with itself; tables with different metatables that hold the same __eq are asked as well
local calls = 0
local function never(a, b)
    calls = calls + 1
    return false
end
local function always()
    calls = calls + 1
    return true
end
local shared = {__eq = always}
local x, y = setmetatable({}, shared), setmetatable({}, shared)
local z = setmetatable({}, {__eq = always})
local self = setmetatable({}, {__eq = never})
local plain = setmetatable({}, {})
local p, q = newproxy(true), newproxy(true)
getmetatable(p).__eq = always
local eqcases = {
    {x, y, true, 1}, {y, x, true, 1}, {x, z, true, 1}, {self, self, false, 1},
    {plain, setmetatable({}, getmetatable(plain)), false, 0}, {x, plain, false, 0},
    {x, t1, false, 0}, {p, p, true, 1}, {p, q, false, 0}, {q, q, true, 0}, {p, u1, false, 0},
}
for i, c in ipairs(eqcases) do
    local before = calls
    local a, b = c[1], c[2]
    local eq = false
    if a == b then eq = true end
    assert(eq == c[3] and (a ~= b) == not c[3], "case " .. i)
    assert(calls - before == 2 * c[4], "case " .. i .. ": " .. calls - before .. " calls")
end
assert(compared == #cases * #cases)
print("equality ok")
