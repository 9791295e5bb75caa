local function f(a: number, b: string?)
  local n = a
  return function() return n end
end
