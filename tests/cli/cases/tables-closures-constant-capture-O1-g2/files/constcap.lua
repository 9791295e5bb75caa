local scale = 4
local function outer()
  return function() return scale end
end
return outer
