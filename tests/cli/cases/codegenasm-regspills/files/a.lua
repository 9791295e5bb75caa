local function f(t, a, b)
  local x = a * b
  t.k = x
  print(x)
  return x + a
end
return f
