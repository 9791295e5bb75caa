local a, b, t = ...
local r = a + b - a * b / a // b % a ^ b
local s = a .. b .. (a .. b)
local u = -a, not b, #t
local lt, le, gt, ge, eq, ne = a < b, a <= b, a > b, a >= b, a == b, a ~= b
local o = a and b or t
local i = if a then b else t
a, b = b, a
t[a], a = b, t
a += b
t.x ..= a
a -= 2
return r, s, u, lt, o, i
