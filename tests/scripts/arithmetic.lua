-- Arithmetic on numbers, with constants in either position, signed zeros, NaN and infinities,
-- coercion of numeric strings, and comparison across types.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local inf, nan = 1 / 0, 0 / 0
local function isnan(x) return x ~= x end
local function isneg0(x) return x == 0 and 1 / x == -inf end

-- {a, b, a + b, a - b, a * b, a / b, a // b, a % b, a ^ b}; false marks a NaN result
local cases = {
    {7, 2, 9, 5, 14, 3.5, 3, 1, 49},
    {-7, 2, -5, -9, -14, -3.5, -4, 1, 49},
    {7, -2, 5, 9, -14, -3.5, -4, -1, 0.02040816326530612},
    {-7, -2, -9, -5, 14, 3.5, 3, -1, 0.02040816326530612},
    {5.5, 2, 7.5, 3.5, 11, 2.75, 2, 1.5, 30.25},
    {5, 0, 5, 5, 0, inf, inf, false, 1},
    {-5, 0, -5, -5, -0, -inf, -inf, false, 1},
    {inf, 2, inf, inf, inf, inf, inf, false, inf},
    {2, inf, inf, -inf, inf, 0, 0, false, inf},
}
local function agrees(got, want)
    if want == false then return isnan(got) end
    return got == want
end
for n, c in cases do
    local a, b = c[1], c[2]
    local got = {a + b, a - b, a * b, a / b, a // b, a % b, a ^ b}
    for i = 1, 7 do
        assert(agrees(got[i], c[i + 2]), "case " .. n .. " operator " .. i .. " gave " .. got[i])
    end
end

-- the same operators with constant operands on either side
local x = 7
assert(x + 1 == 8 and x - 1 == 6 and x * 2 == 14 and x / 2 == 3.5 and x // 2 == 3 and x % 2 == 1)
assert(1 - x == -6 and 14 / x == 2 and 2 ^ 3 == 8 and x ^ 2 == 49 and x ^ 3 == 343)
assert(16 ^ 0.5 == 4 and 2 ^ 0.5 == 1.4142135623730951 and x ^ 0.5 == 2.6457513110645907)
local neg = -7
assert(neg // 2 == -4 and neg % 2 == 1 and 7 % -2 == -1 and -7 // 2 == -4)
assert(isnan((-8) ^ (1 / 3)))
assert(isnan(nan + 1) and isnan(x % 0) and x // 0 == inf and -x // 0 == -inf)

-- signed zero survives negation and multiplication
local zero = 0
assert(isneg0(-zero) and isneg0(zero * -1) and not isneg0(zero) and -zero == zero)
assert(isneg0(-0.0 % 1) == false)

-- NaN is unequal to everything, itself included, and unordered
assert(nan ~= nan and not (nan == nan) and not (nan < nan) and not (nan <= nan) and not (nan > 1))
local nanIsOrdered = false
if nan < 1 or nan >= 1 then nanIsOrdered = true end
assert(not nanIsOrdered)

-- numeric strings convert for arithmetic, not for comparison
assert("10" + 1 == 11 and "3" * "4" == 12 and 10 - "2.5" == 7.5 and -"2" == -2 and "0x10" + 0 == 16)
assert("7" // 2 == 3 and "7" % "2" == 1 and "2" ^ 2 == 4)
fails("arithmetic.lua:61: attempt to perform arithmetic (add) on string and number", function() return "a" + 1 end)
fails("arithmetic.lua:62: attempt to perform arithmetic (unm) on table", function() return -{} end)
fails("arithmetic.lua:63: attempt to perform arithmetic (mul) on number and nil", function() local n return 2 * n end)
fails("arithmetic.lua:64: attempt to perform arithmetic (mod) on boolean and number", function() return true % 2 end)

-- comparisons: numbers, strings in byte order, and mixed types
assert(1 < 2 and 2 <= 2 and not (2 < 2) and -inf < inf)
assert("a" < "ab" and "ab" < "b" and "" < "a" and "Z" < "a" and "a\0b" > "a" and "abc" <= "abc")
assert(not ("b" < "a") and "10" < "9")
fails("arithmetic.lua:70: attempt to compare number < string", function() return 1 < "2" end)
fails("arithmetic.lua:71: attempt to compare string <= number", function() return "1" <= 2 end)
fails("arithmetic.lua:72: attempt to compare nil < number", function() local n return n < 1 end)
fails("arithmetic.lua:73: attempt to compare table < table", function() return {} < {} end)
fails("arithmetic.lua:74: attempt to compare boolean <= boolean", function() return true >= false end)

-- equality never converts and never fails
assert(1 ~= "1" and "1" ~= 1 and not (0 == false) and nil ~= false)
local t = {}
assert(t == t and t ~= {} and print == print)

-- logical operators keep the deciding operand
assert((false and 1) == false and (nil and 1) == nil and (1 and 2) == 2)
assert((nil or false) == false and (false or nil) == nil and (0 or 1) == 0 and (false or "k") == "k")
assert(not nil == true and not 0 == false and not not "" == true)

print("arithmetic ok", 7 // 2, -7 // 2, -7 % 2, 7 % -2, "10" + 1, 2 ^ 0.5)
