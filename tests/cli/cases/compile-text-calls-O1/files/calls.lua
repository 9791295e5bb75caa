local obj = ...
local function count(...)
  local n = obj.size(...)
  obj:add(n, ...)
  obj.log(n)
  return obj.items(obj)
end
local a, b, c = count(obj)
print(count(a, b, c))
return count(...)
