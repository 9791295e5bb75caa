-- Method calls: the method found in the object itself, in its __index table, further up a chain or
-- through an __index function, on strings, and again after the tables it was found in changed.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

-- the object's own methods, many of them so that some share a chain of the hash part
local own = {n = 0}
for i = 1, 40 do
    own["m" .. i] = function(self, v) self.n = self.n + i * v return self.n end
end
local total = 0
for round = 1, 3 do
    for i = 1, 40 do
        total = total + own["m" .. i](own, round)
        own.n = own["m" .. (41 - i)](own, 0)
    end
end
assert(own.n == 820 * 6 and total > 0)
local sum = 0
for _ = 1, 5 do
    sum = sum + own:m1(1) + own:m17(1) + own:m40(1)
end
assert(own.n == 820 * 6 + 5 * 58)

-- a class through __index, and a derived class two levels up
local Base = {}
Base.__index = Base
function Base.new(v)
    return setmetatable({v = v}, Base)
end
function Base:get()
    return self.v
end
function Base:add(d)
    self.v = self.v + d
    return self
end
local Derived = setmetatable({}, {__index = Base})
Derived.__index = Derived
function Derived.new(v)
    return setmetatable(Base.new(v), Derived)
end
function Derived:twice()
    return self:get() * 2
end

local objects = {Base.new(1), Derived.new(10), Base.new(100), Derived.new(1000)}
for _ = 1, 10 do
    for _, o in ipairs(objects) do
        o:add(1)
    end
end
assert(objects[1]:get() == 11 and objects[2]:get() == 20 and objects[4]:twice() == 2020)
assert(objects[2]:add(5):add(5):get() == 30)

-- an object's own field shadows its class's method; removing it uncovers the method again
local o = Base.new(3)
for i = 1, 3 do
    assert(o:get() == 3)
    o.get = function() return "own" .. i end
    assert(o:get() == "own" .. i)
    o.get = nil
end
assert(o:get() == 3)

-- the class changes under a call site that found the method before
local site = Base.new(5)
local function call()
    return site:get()
end
assert(call() == 5)
Base.get = function(self) return -self.v end
assert(call() == -5)
for i = 1, 20 do
    Base["filler" .. i] = i -- grows the class table, so every node moves
end
assert(call() == -5)
Base.get = nil
fails("methods.lua:72: attempt to call missing method 'get' of table", call)
setmetatable(site, {__index = function(_, key) return function(self) return key .. self.v end end})
assert(call() == "get5")
setmetatable(site, {__index = {get = function() return "replaced" end}})
assert(call() == "replaced")
setmetatable(site, nil)
fails("methods.lua:72: attempt to call missing method 'get' of table", call)
Base.get = function(self) return self.v end

-- the object register is the one the method lands in, and results of every count come back
local function make()
    return Base.new(8)
end
assert(make():get() == 8)
local Multi = setmetatable({}, {__index = {pair = function(self) return self, 2, 3 end, none = function() end}})
local a, b, c = Multi:pair()
assert(a == Multi and b == 2 and c == 3)
assert(select("#", Multi:none()) == 0)
assert(select("#", Multi:pair()) == 3)

-- strings through their metatable, numbers and nil without one
assert(("abc"):upper() == "ABC" and ("x"):rep(3) == "xxx")
local str = "hello"
assert(str:sub(2, 3) == "el" and str:len() == 5)
fails("methods.lua:106: attempt to call missing method 'nope' of string", function() return str:nope() end)
fails("methods.lua:107: attempt to index number with 'floor'", function() local n = 1.5 return n:floor() end)
fails("methods.lua:108: attempt to index nil with 'm'", function() local none return none:m() end)

-- a method raising an error, and a non-function found as the method
fails("methods.lua:112: broken", function()
    local t = setmetatable({}, {__index = {boom = function() error("broken") end}})
    return t:boom()
end)
fails("methods.lua:115: attempt to call a number value", function() local t = {m = 1} return t:m() end)

-- methods whose keys sit in collision chains of the object, found again after the object grows,
-- after a method is removed (then from __index, a table or a function) and when none is left
local function crowded(index)
    local obj = setmetatable({}, index and {__index = index} or nil)
    for i = 1, 60 do obj["f" .. i] = i end
    for i = 1, 6 do obj["a" .. i] = function(self, v) return i * v end end
    return obj
end
local function callall(obj, v)
    return obj:a1(v) + obj:a2(v) + obj:a3(v) + obj:a4(v) + obj:a5(v) + obj:a6(v)
end
local fallback = {a2 = function() return 1000 end, a5 = function() return 1000 end}
for _, index in ipairs({false, fallback, function(_, key) return fallback[key] end}) do
    local obj = crowded(index)
    for round = 1, 3 do
        assert(callall(obj, round) == 21 * round)
    end
    for i = 61, 200 do obj["f" .. i] = i end
    assert(callall(obj, 1) == 21)
    obj.a2, obj.a5 = nil, nil
    if index then
        assert(callall(obj, 1) == 2014 and callall(obj, 2) == 2028)
    else
        fails("methods.lua:126: attempt to call missing method 'a2' of table", callall, obj, 1)
    end
    obj.a2, obj.a5 = function() return 20 end, function() return 50 end
    assert(callall(obj, 1) == 84)
end

-- fields and methods through __index tables of every depth, ending in a table, a function or
-- nothing; a change at the far end under sites that found the value before, and a cycle
local function tower(depth, last)
    local t = setmetatable({}, {__index = last})
    for _ = 2, depth do t = setmetatable({}, {__index = t}) end
    return t
end
local far = {v = 5, m = function(_, x) return x + 5 end}
local function computed(_, key)
    if key == "v" then return 6 end
    if key == "m" then return function(_, x) return x + 6 end end
end
local function read(t) return t.v, t.missing end
local function callm(t) return t:m(1) end
for depth = 1, 12 do
    for _, last in ipairs({far, computed}) do
        local t = tower(depth, last)
        local expected = last == far and 5 or 6
        for _ = 1, 2 do
            local v, missing = read(t)
            assert(v == expected and missing == nil and callm(t) == expected + 1, depth)
        end
    end
    local bare = tower(depth, nil)
    assert(read(bare) == nil)
    fails("methods.lua:159: attempt to call missing method 'm' of table", callm, bare)
    local t = tower(depth, far)
    assert(read(t) == 5)
    far.v = 50
    assert(read(t) == 50)
    far.v = 5
end
local loop = setmetatable({}, {})
getmetatable(loop).__index = setmetatable({}, {__index = loop})
fails("methods.lua:158: '__index' chain too long; possible loop", read, loop)

print("methods ok")
