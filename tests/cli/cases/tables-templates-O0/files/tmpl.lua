local a = ...
local point = {x = 1, y = 2}
local partly = {x = a, y = "s"}
return point, partly
