local t = {1, 2; x = `a{1}b`, [3] = function(...) return ... end}
@[checked] local function f<T>(a, b) return a .. b end
for i = 1, 10, 2 do t[i] = -i ^ 2 end
