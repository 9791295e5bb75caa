-- The math library: generator sequences, errors, the small functions to the bit, noise, and the builtin
-- calls the compiler recognises agreeing with the same functions reached where it cannot.

-- Equal values, telling -0 from 0 and taking every NaN as equal to every other.
local function same(a, b)
    if a ~= a then
        return b ~= b
    end
    return a == b and (a ~= 0 or 1 / a == 1 / b)
end

local function raises(message, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error")
    assert(err == message, err)
end

-- Each seed gives one fixed sequence: random() takes two outputs, the integer forms one each.
local sequences = {
    {0, 0.5514556904749074, 11, -10},
    {1, 0.9484344206192203, 17, -9},
    {42, 0.22072993115387124, 5, 9},
    {-1, 0.0037155688242635435, 25, 1},
    {2147483647, 0.6803952727960796, 93, 5},
}
for i = 1, #sequences do
    local s = sequences[i]
    math.randomseed(s[1])
    assert(math.random() == s[2], i)
    assert(math.random(100) == s[3], i)
    assert(math.random(-10, 10) == s[4], i)
end
math.randomseed(7)
for _ = 1, 100 do
    assert(math.random(1) == 1)
    local r = math.random(3, 5)
    assert(r >= 3 and r <= 5 and r == math.floor(r))
    local x = math.random()
    assert(x >= 0 and x <= 1)
end
raises("invalid argument #1 to 'random' (interval is empty)", math.random, 0)
raises("invalid argument #2 to 'random' (interval is empty)", math.random, 5, 4)
raises("invalid argument #2 to 'random' (interval is too large)", math.random, -2 ^ 31, 2 ^ 31 - 1)
raises("wrong number of arguments", math.random, 1, 2, 3)
raises("invalid argument #1 to 'randomseed' (number expected, got boolean)", math.randomseed, true)
print("random: sequences and errors")

-- The small functions, to the bit.
local cases = {
    {math.clamp(0 / 0, 1, 2), 0 / 0},
    {math.clamp(-0.0, -0.0, 0), -0.0},
    {math.clamp(7, 1, 5), 5},
    {math.clamp(-7, 1, 5), 1},
    {math.sign(-0.0), 0},
    {math.sign(0 / 0), 0},
    {math.sign(-1e-300), -1},
    {math.round(-2.5), -3},
    {math.round(0.5), 1},
    {math.round(-0.4), -0.0},
    {math.round(2 ^ 52 + 1), 2 ^ 52 + 1},
    {math.lerp(1, 5, 1), 5},
    {math.lerp(1, 5, 0.5), 3},
    {math.lerp(0.1, 1e300, 1), 1e300},
    {math.map(5, 0, 10, 100, 200), 150},
    {math.map(1, 0, 3, 0, 1), 1 / 3},
    {math.log(8, 2), 3},
    {math.log(2 ^ 60, 2), 60},
    {math.log(100, 10), 2},
    {math.log(1e22, 10), 22},
    {math.log(27, 3), math.log(27) / math.log(3)},
    {math.log(0), -1 / 0},
    {math.max(1, 0 / 0), 1},
    {math.max(0 / 0, 1), 0 / 0},
    {math.min(1, 0 / 0), 1},
    {math.min(0 / 0, 1), 0 / 0},
    {math.max(3, 9, -1), 9},
    {math.min(3, 9, -1), -1},
    {math.max(-0.0, 0), -0.0},
    {math.abs(-0.0), 0},
    {math.abs(-1 / 0), 1 / 0},
    {math.deg(math.pi), 180},
    {math.rad(180), math.pi},
    {math.fmod(-7, 2), -1},
    {math.ldexp(1, 1023.9), 2 ^ 1023},
    {math.ldexp(1, 2 ^ 40), 1 / 0},
    {math.nan, 0 / 0},
    {math.tau, 2 * math.pi},
}
for i = 1, #cases do
    assert(same(cases[i][1], cases[i][2]), i)
end
local m, e = math.frexp(-12)
assert(m == -0.75 and e == 4)
local integral, fraction = math.modf(-3.25)
assert(integral == -3 and fraction == -0.25)
assert(math.isnan(0 / 0) and not math.isnan(1 / 0))
assert(math.isinf(-1 / 0) and not math.isinf(0 / 0) and not math.isinf(1e308))
assert(math.isfinite(-1e308) and not math.isfinite(1 / 0) and not math.isfinite(0 / 0))
assert(math.huge == 1 / 0 and math.sqrt2 == 2 ^ 0.5 and math.phi == (1 + 5 ^ 0.5) / 2)
assert(math.floor("2.5") == 2, "strings in number syntax convert")
raises("invalid argument #3 to 'clamp' (max must be greater than or equal to min)", math.clamp, 5, 3, 1)
raises("invalid argument #3 to 'clamp' (max must be greater than or equal to min)", math.clamp, 1, 0, 0 / 0)
raises("missing argument #1 to 'abs' (number expected)", math.abs)
raises("invalid argument #2 to 'max' (number expected, got table)", math.max, 1, {})
print("small functions:", #cases, "cases")

-- Noise is 0 at every lattice point; elsewhere it is a fixed function of its coordinates.
for x = -3, 3 do
    for y = -2, 2 do
        assert(same(math.noise(x, y, x - y), 0))
    end
end
assert(math.noise(1e6, -1e6) == 0 and math.noise(5) == 0 and math.noise(5, nil, nil) == 0)
local noise = {
    {1.25, 2.5, -3.75, -0.40540552139282227},
    {0.5, 0.5, 0.5, -0.25},
    {-0.3, 7.1, 100.9, 0.32968831062316895},
    {123.456, -78.9, 0.001, 0.09044241160154343},
    {0.25, 0.5, 0.5, -0.064697265625},
    -- far beyond the 32-bit cells: the cell saturates, the hash wraps
    {-2 ^ 31 - 5.5, 3.25, -1e9, 0.07763671875},
    -- the float conversion loses the fraction of 2^24 + 0.25 unless the coordinate is reduced first
    {2 ^ 24 + 0.25, 0.5, 0.5, 0},
}
for i = 1, #noise do
    local n = noise[i]
    assert(math.noise(n[1], n[2], n[3]) == n[4], i)
end
raises("missing argument #1 to 'noise' (number expected)", math.noise)
raises("invalid argument #2 to 'noise' (number expected, got boolean)", math.noise, 1, false)
raises("invalid argument #3 to 'noise' (number expected, got string)", math.noise, 1, 2, "z")
print("noise: lattice points and", #noise, "values")

-- Recognised calls (fast paths, folded constants) against the same functions behind a table read.
local values = {0, -0.0, 1, -1, 0.5, -0.5, 2.5, -2.5, 0 / 0, 1 / 0, -1 / 0, 2 ^ 31 - 0.5, 2 ^ 31 + 0.5, -2 ^ 31 - 0.5,
    2 ^ 53 + 2, -2 ^ 63, 1e-310, 3, 10, "7"}
local unary = {"abs", "acos", "asin", "atan", "ceil", "cosh", "cos", "deg", "exp", "floor", "log10", "rad", "sinh",
    "sin", "sqrt", "tanh", "tan", "sign", "round", "isnan", "isinf", "isfinite"}
local slow = {}
for i = 1, #unary do
    slow[unary[i]] = ({math[unary[i]]})[1]
end
local f = {math.atan2, math.fmod, math.pow, math.log, math.max, math.min, math.ldexp}
local plainclamp = ({math.clamp})[1]
local compared = 0
for i = 1, #values do
    local x = values[i]
    local fast = {math.abs(x), math.acos(x), math.asin(x), math.atan(x), math.ceil(x), math.cosh(x), math.cos(x),
        math.deg(x), math.exp(x), math.floor(x), math.log10(x), math.rad(x), math.sinh(x), math.sin(x), math.sqrt(x),
        math.tanh(x), math.tan(x), math.sign(x), math.round(x), math.isnan(x), math.isinf(x), math.isfinite(x)}
    for k = 1, #unary do
        assert(same(fast[k], slow[unary[k]](x)), unary[k])
        compared = compared + 1
    end
    for j = 1, #values do
        local y = values[j]
        local pair = {math.atan2(x, y), math.fmod(x, y), math.pow(x, y), math.log(x, y), math.max(x, y), math.min(x, y),
            math.ldexp(x, y)}
        for k = 1, #f do
            assert(same(pair[k], f[k](x, y)), k)
            compared = compared + 1
        end
        for k = 1, #values do
            local z = values[k]
            assert(same(math.lerp(x, y, z), ({math.lerp})[1](x, y, z)))
            local ok, slowresult = pcall(plainclamp, x, y, z)
            if ok then
                assert(same(math.clamp(x, y, z), slowresult))
            elseif slowresult == "not enough memory" then
                error(slowresult, 0)
            end
            compared = compared + 2
        end
    end
    local fm, fe = math.frexp(x)
    local sm, se = ({math.frexp})[1](x)
    local fi, ff = math.modf(x)
    local si, sf = ({math.modf})[1](x)
    assert(same(fm, sm) and same(fe, se) and same(fi, si) and same(ff, sf))
end
print("recognised and plain calls agree:", compared, "comparisons")
