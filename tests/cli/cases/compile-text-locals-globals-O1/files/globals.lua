local a, b = ...
local c = a
x = b
local d = math.max
local e = x.y.z
return c, d, e, print
