-- Metatables: inheritance through __index, __newindex logs, arithmetic and comparison
-- events, __call, __concat, __tostring, and raw access beside them.
local Animal = {}
Animal.__index = Animal

function Animal.new(name, sound)
    return setmetatable({name = name, sound = sound}, Animal)
end

function Animal:speak()
    return self.name .. " says " .. self.sound
end

local Dog = setmetatable({}, {__index = Animal})
Dog.__index = Dog

function Dog.new(name)
    local d = Animal.new(name, "woof")
    return setmetatable(d, Dog)
end

function Dog:fetch()
    return self.name .. " fetches"
end

local d = Dog.new("Rex")
print(d:speak(), d:fetch(), getmetatable(d) == Dog)
print(rawget(d, "speak"), rawget(Dog, "fetch") ~= nil)

local log = {}
local guarded = setmetatable({}, {__newindex = function(t, k, v)
    log[#log + 1] = k
    rawset(t, k, v * 2)
end})
guarded.x = 1
guarded.y = 2
guarded.x = 10
print(guarded.x, guarded.y, #log, log[1], log[2])

local V = {}
V.__index = V
local function vec(x, y)
    return setmetatable({x = x, y = y}, V)
end
V.__add = function(a, b) return vec(a.x + b.x, a.y + b.y) end
V.__sub = function(a, b) return vec(a.x - b.x, a.y - b.y) end
V.__mul = function(a, k) return vec(a.x * k, a.y * k) end
V.__unm = function(a) return vec(-a.x, -a.y) end
V.__eq = function(a, b) return a.x == b.x and a.y == b.y end
V.__lt = function(a, b) return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y end
V.__le = function(a, b) return not (b < a) end
V.__concat = function(a, b)
    local function text(v) return type(v) == "table" and "(" .. v.x .. "," .. v.y .. ")" or v end
    return text(a) .. text(b)
end
V.__tostring = function(v) return "vec" .. v.x .. ":" .. v.y end
V.__call = function(v, k) return v.x * k + v.y end

local p, q = vec(1, 2), vec(3, 4)
local r = p + q
print(r.x, r.y, (q - p).x, (p * 3).y, (-p).x)
print(p == vec(1, 2), p ~= q, p < q, q <= p, p <= p)
print(p .. q, "v=" .. p, p .. "!")
print(tostring(r), p(10))

local defaults = setmetatable({}, {__index = function(t, k) return k * k end})
print(defaults[4], defaults[12], rawget(defaults, 4))

local proxy = setmetatable({}, {__index = string})
print(proxy.upper("abc"), proxy.rep("ab", 3))
