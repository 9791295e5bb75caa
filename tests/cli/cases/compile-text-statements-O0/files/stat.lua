local t, n = ...
if t then
  t = t.a
elseif n then
  t = n
else
  return
end
while t do
  if t.done then break end
  t = t.next
end
repeat
  local x = t.x
  if x then continue end
  t = t.parent
until not t
for i = n, n + n do
  t = i
end
for k, v in pairs(t) do end
for i, v in ipairs(t) do end
for k, v in next, t do end
return t
