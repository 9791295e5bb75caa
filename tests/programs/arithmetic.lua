-- Arithmetic and coercion: integer-valued results, modulo and floor of negatives, string
-- operands, comparisons and the number/string boundary in concatenation.
print(7 + 3, 7 - 10, 6 * 7, 7 / 2, 2 ^ 10, -2 ^ 2)
print(7 % 3, -7 % 3, 7 % -3, -7 % -3, 5.5 % 2)
print(math.floor(3.7), math.floor(-3.7), math.ceil(3.2), math.ceil(-3.2))
print(math.max(3, 9, 1), math.min(3, 9, 1), math.abs(-12), math.fmod(7, 3), math.fmod(-7, 3))
print("10" + 1, "3" * "4", 10 .. "", 1 .. 2, "0x10" + 0, " 5 " + 1)
print(tonumber("42"), tonumber("0x1F"), tonumber("  12  "), tonumber("1e2"), tonumber("abc"), tonumber("12a"))
print(tonumber("ff", 16), tonumber("777", 8), tonumber("zz", 36), tonumber("102", 2))
print(1 < 2, "a" < "b", "abc" < "abd", "Z" < "a", "" < "a", 2 <= 2, "10" < "9")
print(1 == 1.0, "1" == 1, 0 == -0)
print(-(2 ^ 31), 2 ^ 31 - 1, 123456789 * 10)
print(math.huge > 10 ^ 300, -math.huge < -10 ^ 300, 0 / 0 ~= 0 / 0)
print(#"abc" + 1, -"2", 10 - "3")

local ok, err = pcall(function() return {} + 1 end)
print(ok, string.find(err, "attempt to perform arithmetic") ~= nil)
ok, err = pcall(function() return "a" + 1 end)
print(ok, string.find(err, "attempt to perform arithmetic") ~= nil)
ok, err = pcall(function() return {} .. "" end)
print(ok, string.find(err, "attempt to concatenate") ~= nil)
ok, err = pcall(function() return 1 < "2" end)
print(ok, string.find(err, "attempt to compare") ~= nil)

local sum = 0
for i = 10, 1, -3 do
    sum = sum + i
end
print(sum)
local count = 0
for i = 1, 0 do
    count = count + 1
end
print(count)
local steps = 0
for x = 0.5, 2.5, 0.5 do
    steps = steps + 1
end
print(steps)
