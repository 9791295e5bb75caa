local function id(a) return a end
local y = id(...)
return getfenv(1), y
