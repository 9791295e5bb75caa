local t = {}
for i = 1, 3 do t[i] = i * 2 end
for i = 1, 26 do t[i] = i end
for i = 1, 10 do print() print() print() end
for i = 1, 2 do i = i + 1 print(i) end
for i = 1, 3, 0 do print(i) end
local x = ...
for i = 1, 2 do
  if x then break end
  if x then continue end
  x[i] = 0
end
return t
