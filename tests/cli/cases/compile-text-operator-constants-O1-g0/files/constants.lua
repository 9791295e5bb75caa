local a, b = ...
local p, q, r, s, t, u, w = a + 1, a - 2, a * 3, a / 4, a // 5, a % 6, a ^ 7
local x, y, z = 1 - a, 2 / a, 2 + a
local k, m, n, o, h = a or 5, a and "s", 32768, 1.5, 2 * 3
if a == nil then a = 1 end
if a ~= true then a = 2 end
if a == 8 then a = 3 end
if "s" == a then a = 4 end
a += 1
local v = if b then b else 9
return p, x, k, v
