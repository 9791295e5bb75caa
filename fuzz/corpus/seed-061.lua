local function g(p) a = 2 end
