local list, fns = ...
for i = 1, 3 do
  fns[i] = function() return i end
end
for _, v in ipairs(list) do
  local total = 0
  fns[v] = function() total = total + v return total end
  fns[-v] = function() return 1 end
end
