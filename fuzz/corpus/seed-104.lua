local u
local function f() return u end