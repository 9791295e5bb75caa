local x = ...
local a = math.abs(f())
local b = string.char(f())
local c = math.max(x, 1, 2, 3)
local s = select(2, ...)
return s
