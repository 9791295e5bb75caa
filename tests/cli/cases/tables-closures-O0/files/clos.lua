local counter = 0
local limit = ...
local function bump()
  counter = counter + 1
  return counter, limit
end
local function outer(x)
  return function() return x, limit, bump end
end
local function pure() return 1 end
return bump, outer, pure
