-- Closures: counters with private state, upvalues shared and fresh per loop iteration,
-- recursion through a local function, varargs and multiple results.
local function counter(start)
    local n = start
    return function(step)
        n = n + (step or 1)
        return n
    end
end

local a, b = counter(0), counter(100)
print(a(), a(), a(5), b(), a())

local getters = {}
for i = 1, 3 do
    getters[i] = function() return i end
end
print(getters[1](), getters[2](), getters[3]())

local shared = {}
do
    local value = 10
    shared.get = function() return value end
    shared.set = function(v) value = v end
end
shared.set(42)
print(shared.get())

local function fact(n)
    if n <= 1 then
        return 1
    end
    return n * fact(n - 1)
end
print(fact(10), fact(1))

local function pack(...)
    return select("#", ...), ...
end
print(pack())
print(pack(nil, nil))
print(pack(1, nil, 3))

local function swap(x, y)
    return y, x
end
local t = {swap(1, 2), swap(3, 4)}
print(#t, t[1], t[2], t[3])
print((swap(5, 6)))

local function sum(...)
    local total = 0
    for i = 1, select("#", ...) do
        total = total + (select(i, ...))
    end
    return total
end
print(sum(1, 2, 3, 4, 5), sum())

local function compose(f, g)
    return function(...) return f(g(...)) end
end
local inc = function(x) return x + 1 end
local double = function(x) return x * 2 end
print(compose(inc, double)(5), compose(double, inc)(5))
