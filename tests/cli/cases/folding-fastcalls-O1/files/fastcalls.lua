local x, y = ...
local a = math.abs(x)
local b = math.max(x, y)
local c = math.max(x, 1)
local d = math.clamp(x, y, 2)
local e = math.clamp(g, y, 2)
local f = bit32.extract(x, 3, 4)
local n = select("#", ...)
return n
