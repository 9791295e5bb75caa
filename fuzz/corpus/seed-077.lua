local a, b = ...
local v = a and b
local w = a or 5
return v, w