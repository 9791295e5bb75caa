local function f(a) g(a) end
f(g)
return f(g())