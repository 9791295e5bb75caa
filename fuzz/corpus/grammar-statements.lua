--!optimize 2
--!native
local a, b, c = 1, 2.5e3, 0x1F
local s = "esc\t\x41\u{48}\z
     tail" .. 'single' .. [==[long
]] text]==]
--[[ long comment ]] -- line comment
local t = { 1, 2, [3] = "three", four = 4; five = function() end }
t.x, t[1] = t[2], #t
while a < 10 do a += 1 if a == 5 then continue end end
repeat local q = a until q > 3
for i = 10, 1, -1 do if i % 2 == 0 then break elseif i > 5 then goto_label() else end end
for k, v in pairs(t) do print(k, v) end
local v = if a then b elseif c then a else nil
local n = not a and b or c ~= a
local str = `x={a} y={b + 1} {`nested {c}`}`
local f = function(...) return select("#", ...), ... end
do local x <const> = 1 end
@native function fast(x) return math.floor(x / 2) // 1 end
local vec = Vector3.new(1, 2, 3)
local m = math.pi * 2 ^ -1
print(string.format("%d", 1), bit32.band(1, 3), type(a) == "number")
return t:method(1)(2)["k"]
