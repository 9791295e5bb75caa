local t = {}
local function f() return t end
return {f, x = f}
