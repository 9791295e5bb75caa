-- Calls: adjustment of arguments and results, varargs, multiple returns, tail positions.
local function three() return 1, 2, 3 end
local function none() end
local function count(...) return select("#", ...) end

local a, b, c, d = three()
assert(a == 1 and b == 2 and c == 3 and d == nil)
local x, y = none()
assert(x == nil and y == nil)
local only = (three())
assert(only == 1)

-- only the last expression of a list expands
local t = {three(), three()}
assert(#t == 4 and t[1] == 1 and t[2] == 1 and t[4] == 3)
local u = {three(), (three())}
assert(#u == 2)

local function params(p, q, r) return p, q, r end
local p, q, r = params(1)
assert(p == 1 and q == nil and r == nil)
p, q, r = params(1, 2, 3, 4, 5)
assert(p == 1 and q == 2 and r == 3)

-- varargs: all of them, a fixed number of them, and their count
local function pack(...) return {...} end
local function first2(...) local m, n = ... return m, n end
local function tailargs(head, ...) return ... end
assert(#pack() == 0 and #pack(1, 2, 3) == 3)
local m, n = first2(7)
assert(m == 7 and n == nil)
m, n = first2(7, 8, 9)
assert(m == 7 and n == 8)
local v1, v2, v3 = tailargs(0, "a", "b")
assert(v1 == "a" and v2 == "b" and v3 == nil)
assert(#pack(tailargs(0, three())) == 3)
local function varargsAfterCall(...) local k = pack(three()) return #k, ... end
local kn, e1, e2 = varargsAfterCall("e", "f")
assert(kn == 3 and e1 == "e" and e2 == "f")

-- results passed straight through several frames
local function relay(...) return ... end
local r1, r2, r3, r4 = relay(relay(three()))
assert(r1 == 1 and r3 == 3 and r4 == nil)

-- deep recursion in and out of tail position
local function depth(k) if k == 0 then return 0 end return 1 + depth(k - 1) end
assert(depth(5000) == 5000)
local function loop(k, acc) if k == 0 then return acc end return loop(k - 1, acc + k) end
assert(loop(10000, 0) == 50005000)

-- errors come with this file's name and the line they were raised on
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

-- calls of values that are not functions
fails("calls.lua:60: attempt to call a number value", function() local notfn = 5; notfn() end)
fails("calls.lua:61: attempt to call a nil value", function() local t = {} t.missing() end)

-- methods
local obj = {n = 2}
function obj:scale(k) return self.n * k end
assert(obj:scale(21) == 42)
fails("calls.lua:67: attempt to call missing method 'nothing' of table", function() return obj:nothing() end)
fails("calls.lua:68: attempt to call missing method 'nothing' of string", function() local s = "text" return s:nothing() end)

-- pcall and error pass values through
local okv, v = pcall(function(...) return ... end, 9)
assert(okv and v == 9)
local ok2, val = pcall(error, {code = 3})
assert(not ok2 and val.code == 3)
local ok3, msg = pcall(error, "plain", 0)
assert(not ok3 and msg == "plain")
fails("calls.lua:77: where", function() error("where") end)
fails("calls.lua:78: attempt to perform arithmetic (add) on nil and number", function() return nil + 1 end)

-- method look-up at one call site: a field of the object, of its metatable's __index table (before and
-- after the object gets a field of that name), of a further table behind that, or of an __index function
local class = {}
class.__index = class
function class:get() return "class" end
local instance = setmetatable({}, class)
local function callGet(o) return o:get() end
assert(callGet(class) == "class" and callGet(instance) == "class")
instance.get = function() return "own" end
local deeper = setmetatable({}, {__index = instance})
assert(callGet(instance) == "own" and callGet(deeper) == "own" and callGet(class) == "class")
local computed = setmetatable({}, {__index = function(_, k) return function(self, x) return k .. x end end})
assert(computed:twice("!") == "twice!")
local text = "abc"
assert(text:upper() == "ABC" and text:len() == 3 and select("#", text:byte(1, 3)) == 3 and ("x"):rep(3) == "xxx")
-- values without the method
fails("calls.lua:96: attempt to call missing method 'get' of table", function() return setmetatable({}, {__index = function() end}):get() end)
fails("calls.lua:97: attempt to call missing method 'get' of string", function() return (""):get() end)
fails("calls.lua:98: attempt to index number with 'get'", function() local n = 5 return n:get() end)
fails("calls.lua:99: attempt to index nil with 'get'", function() local n return n:get() end)
fails("calls.lua:100: attempt to index boolean with 'get'", function() local b = true return b:get() end)
fails("calls.lua:101: attempt to index vector with 'get'", function() return vector.create(1, 2, 3):get() end)
fails("calls.lua:102: attempt to call a number value", function() return vector.create(1, 2, 3):x() end)
fails("calls.lua:103: attempt to call a boolean value", function() local t = {m = false} return t:m() end)

-- results passed on through return statements that call, every count through every depth, to
-- callers wanting all of them, one, or two
local producers = {none, function() return nil end, function() return "one" end, function() return 1, 2 end, three}
for kind, produce in ipairs(producers) do
    local function relay(levels)
        if levels == 0 then return produce() end
        return relay(levels - 1)
    end
    local expected = count(produce())
    for levels = 0, 3 do
        assert(count(relay(levels)) == expected, kind .. " through " .. levels)
        local one = relay(levels)
        local first, second = relay(levels)
        assert(one == (produce()) and first == one and second == select(2, produce()))
    end
end

print("calls ok", depth(10), loop(4, 0), #t, kn)
