local a, b = ...
local s = integer.add(a, b)
local r = buffer.readinteger(a, 0)
return s
