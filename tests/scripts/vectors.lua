-- Vectors: constructors, geometry in single precision, component-wise operations, clamp and its errors,
-- indexing by component name, and the same answers from recognised calls and from plain ones.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local function samenumber(a, b)
    return a == b or (a ~= a and b ~= b)
end

local function same(a, b)
    return samenumber(a.x, b.x) and samenumber(a.y, b.y) and samenumber(a.z, b.z)
end

local function nonan(a)
    return a.x == a.x and a.y == a.y and a.z == a.z
end

local V = vector.create
local checked = 0

-- Constructors.
local v = V(1, 2, 3)
assert(v.x == 1 and v.y == 2 and v.z == 3 and V(1, 2).z == 0 and V(1, 2, 3, 4).z == 3)
assert(V(0.1, 0, 0).x == 0.10000000149011612)
assert(same(vector.zero, V(0, 0, 0)) and same(vector.one, V(1, 1, 1)))
fails("invalid argument #3 to 'create' (number expected, got nil)", V, 1, 2, nil)
fails("missing argument #2 to 'create' (number expected)", V, 1)
checked = checked + 1

-- Geometry.
assert(vector.magnitude(V(3, 4, 0)) == 5 and vector.dot(V(1, 2, 3), V(4, 5, 6)) == 32)
local n = vector.normalize(V(0, 0, 0))
assert(n.x ~= n.x and n.y ~= n.y and n.z ~= n.z)
assert(same(vector.normalize(V(0, -2, 0)), V(0, -1, 0)))
assert(same(vector.cross(V(1, 0, 0), V(0, 1, 0)), V(0, 0, 1)))
-- one rounding per fused step: unfused, the x component would cancel to 0
assert(vector.cross(V(0, 1 + 2 ^ -12, 1), V(0, 1 + 2 ^ -11, 1 + 2 ^ -12)).x == 2 ^ -24)
local halfpi = 1.5707963267948966
assert(vector.angle(V(1, 0, 0), V(0, 1, 0)) == halfpi)
assert(vector.angle(V(1, 0, 0), V(0, 1, 0), V(0, 0, -1)) == -halfpi)
assert(vector.angle(V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)) == halfpi)
assert(vector.angle(V(1, 0, 0), V(-1, 0, 0)) == 3.141592653589793)
fails("invalid argument #3 to 'angle' (vector expected, got number)", vector.angle, v, v, 1)
checked = checked + 1

-- Component-wise operations.
assert(same(vector.floor(V(-0.5, 1.5, 2)), V(-1, 1, 2)) and same(vector.ceil(V(-0.5, 1.5, 2)), V(0, 2, 2)))
assert(1 / vector.ceil(V(-0.5, 0, 0)).x < 0)
assert(same(vector.abs(V(-0.0, -1, 2)), V(0, 1, 2)) and 1 / vector.abs(V(-0.0, 0, 0)).x > 0)
assert(same(vector.sign(V(-0.0, 0 / 0, -3)), V(0, 0, -1)) and same(vector.sign(V(5, 1 / 0, 0)), V(1, 1, 0)))
assert(same(vector.min(V(1, 5, 3), V(2, 0, 9), V(0, 7, 3)), V(0, 0, 3)))
assert(same(vector.max(V(1, 5, 3), V(2, 0, 9), V(0, 7, 3)), V(2, 7, 9)))
assert(same(vector.min(V(0 / 0, 1, 5), V(0, 0, 9)), V(0 / 0, 0, 5)) and same(vector.min(v), v))
assert(same(vector.max(V(1, 2, 3), V(0 / 0, 0, 4)), V(1, 2, 4)))
fails("invalid argument #3 to 'max' (vector expected, got number)", vector.max, v, v, 1)
assert(same(vector.lerp(V(0.1, 0, 0), V(0.7, 4, 1 / 0), 1), V(0.7, 4, 1 / 0)))
assert(same(vector.lerp(V(0, 0, 0), V(2, 4, 8), 0.5), V(1, 2, 4)))
checked = checked + 1

-- Clamp tests every bound, x first, before computing anything.
assert(same(vector.clamp(V(5, -5, 0.5), V(0, 0, 0), V(1, 1, 1)), V(1, 0, 0.5)))
assert(same(vector.clamp(V(2, 2, 2), V(2, 2, 2), V(2, 2, 2)), V(2, 2, 2)))
fails("invalid argument #3 to 'clamp' (max.x must be greater than or equal to min.x)", vector.clamp, v, V(2, 2, 2), V(1, 1, 1))
fails("invalid argument #3 to 'clamp' (max.y must be greater than or equal to min.y)", vector.clamp, v, V(0, 2, 2), V(1, 1, 1))
fails("invalid argument #3 to 'clamp' (max.z must be greater than or equal to min.z)", vector.clamp, v, V(0, 0, 0 / 0), V(1, 1, 1))
checked = checked + 1

-- Components by name in either case; any other key is an error from the metatable.
assert(v.X == 1 and v.Y == 2 and v.Z == 3 and v["x"] == 1)
local _, got = pcall(function() return v.w end) local _, want = pcall(function() error("attempt to index vector with 'w'") end)
assert(got == want, got .. " / " .. want)
_, got = pcall(function() return v.xy end) _, want = pcall(function() error("attempt to index vector with 'xy'") end)
assert(got == want, got .. " / " .. want)
-- The metatable of every vector is read-only.
local mt = getmetatable(v)
assert(mt == getmetatable(vector.zero) and type(mt.__index) == "function")
fails("attempt to modify a readonly table", rawset, mt, "__index", nil)
fails("attempt to modify a readonly table", setmetatable, mt, {})
assert(type(mt.__index) == "function")
checked = checked + 1

-- Recognised calls and plain ones give the same components.
local plain = {}
local names = {"magnitude", "normalize", "cross", "dot", "floor", "ceil", "abs", "sign", "clamp", "min", "max", "lerp"}
for i = 1, #names do
    plain[names[i]] = ({vector[names[i]]})[1]
end
local samples = {V(0, 0, 0), V(1, 2, 3), V(-0.0, 0 / 0, 1 / 0), V(1e30, -1e30, 1e-30), V(-2.5, 2.5, -0.5), V(0.1, 0.2, 0.3)}
for i = 1, #samples do
    local a = samples[i]
    assert(samenumber(vector.magnitude(a), plain.magnitude(a)))
    assert(same(vector.normalize(a), plain.normalize(a)) and same(vector.floor(a), plain.floor(a)))
    assert(same(vector.ceil(a), plain.ceil(a)) and same(vector.abs(a), plain.abs(a)) and same(vector.sign(a), plain.sign(a)))
    for j = 1, #samples do
        local b = samples[j]
        assert(same(vector.cross(a, b), plain.cross(a, b)) and samenumber(vector.dot(a, b), plain.dot(a, b)))
        assert(same(vector.min(a, b, v), plain.min(a, b, v)) and same(vector.max(a, b), plain.max(a, b)))
        assert(same(vector.lerp(a, b, 0.3), plain.lerp(a, b, 0.3)))
        local lo, hi = vector.min(a, b), vector.max(a, b)
        if nonan(lo) and nonan(hi) then
            assert(same(vector.clamp(v, lo, hi), plain.clamp(v, lo, hi)))
        end
    end
    checked = checked + 1
end

-- Arithmetic: component-wise in single precision, a number taking the place of a vector in products and
-- quotients, with constants and registers on either side; floor division divides in double precision, so 1 // 0.1
-- is 9, not the 10 that the quotient rounded to single precision would give.
local a, b, two = V(1, 2, 3), V(0.1, 16777216, -0.0), 2
local arithmetic = {
    {a + b, V(1.1, 16777218, 3)}, {b + V(0.2, 1, 0), V(0.30000001192092896, 16777216, 0)}, {a - a, V(0, 0, 0)},
    {a * b, V(0.1, 33554432, -0.0)}, {a * 2, V(2, 4, 6)}, {2 * a, V(2, 4, 6)}, {a * two, V(2, 4, 6)}, {two * a, V(2, 4, 6)},
    {a / 2, V(0.5, 1, 1.5)}, {2 / a, V(2, 1, 0.6666666865348816)}, {two / a, V(2, 1, 0.6666666865348816)}, {a / b, V(10, 2 ^ -23, -1 / 0)},
    {a // 2, V(0, 1, 1)}, {V(7, -7, 0.5) // two, V(3, -4, 0)}, {a // V(2, -2, 0), V(0, -1, 1 / 0)}, {-b, V(-0.1, -16777216, 0)},
    {V(1, 0.5, 0) // 0.1, V(9, 4, 0)}, {V(1, 0.5, 0) // V(0.1, 0.1, 1), V(9, 4, 0)},
}
for i, case in arithmetic do
    local got, want = case[1], case[2]
    assert(same(got, want) and 1 / got.z == 1 / want.z, "vector arithmetic case " .. i)
    checked = checked + 1
end
fails("vectors.lua:126: attempt to perform arithmetic (mod) on vector and number", function() return a % 2 end)
fails("vectors.lua:127: attempt to perform arithmetic (add) on vector and number", function() return a + two end)

print("vectors checked", checked)
