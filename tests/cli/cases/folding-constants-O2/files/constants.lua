local k = 2 ^ 10
local s = "a" .. "b" .. "c"
return k // 3, 7 % -3, -0, 0 / 0 ~= 0 / 0, s, `{s}!`, math.max(1, 0 / 0), bit32.bnot(0), string.byte("A"), type(nil), math.pi
