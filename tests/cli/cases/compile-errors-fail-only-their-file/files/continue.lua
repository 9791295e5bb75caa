repeat
  local x = f()
  if x then continue end
  local y = g()
until y
