local x =
local y = )