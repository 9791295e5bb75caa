local x, y = ...
local a = if x then x else y
local b = if x then y else x
return a, b