-- Upvalues: shared between closures, closed when the scope ends, fresh per loop iteration.
local function counterPair()
    local n = 0
    local function inc() n = n + 1 return n end
    local function get() return n end
    return inc, get
end
local inc, get = counterPair()
inc() inc()
assert(get() == 2)
local inc2, get2 = counterPair()
inc2()
assert(get2() == 1 and get() == 2)

-- each iteration of a numeric and a generic loop gets its own local
local fns = {}
for i = 1, 3 do fns[i] = function() return i end end
assert(fns[1]() == 1 and fns[2]() == 2 and fns[3]() == 3)
local gens = {}
for k, v in {10, 20, 30} do gens[k] = function() v = v + 1 return v end end
assert(gens[1]() == 11 and gens[1]() == 12 and gens[2]() == 21)

-- a while loop's local is fresh too, and a closure keeps the value it closed over
local ws = {}
local j = 0
while j < 3 do
    j = j + 1
    local captured = j * 10
    ws[j] = function() return captured end
end
assert(ws[1]() == 10 and ws[3]() == 30)

-- nested closures reach through several levels
local function outer()
    local a = 1
    return function()
        local b = 2
        return function() a = a + b return a end
    end
end
local deep = outer()()
assert(deep() == 3 and deep() == 5)

-- a closure with unchanged captured constants, and one whose capture changes
local makers = {}
for i = 1, 2 do
    local fixed = 7
    makers[i] = function() return fixed end
end
assert(makers[1]() == 7 and makers[2]() == 7)
local function adder(k) return function(x) return x + k end end
assert(adder(1)(1) == 2 and adder(10)(1) == 11)

-- an upvalue assigned after the closure is made is seen by it
local late
local function readLate() return late end
late = "set"
assert(readLate() == "set")

print("upvalues ok", get(), deep(), ws[2]())
