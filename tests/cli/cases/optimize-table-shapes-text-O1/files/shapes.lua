local point = {}
point.x = 1
point.y = 2
point.x = 3
local list = {}
list[1] = "a"
list[2] = "b"
list[3] = "c"
local gaps = {}
gaps[1] = 1
gaps[3] = 3
local squares = {}
for i = 1, 8 do squares[i] = i * i end
local object = setmetatable({}, {})
function object.run() end
function object:stop() end
return point, list, gaps, squares, object
