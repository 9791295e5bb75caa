local state = ...
local function step(x)
  state = x
  return function() return state, x end
end
for _, v in ipairs(state) do
  step(function() return v end)
end
return step
