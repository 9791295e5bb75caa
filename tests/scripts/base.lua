-- The base library: select, tonumber, metatables and their protection, raw access, type
-- names, proxies, iteration, text of values, errors with their levels and protected calls.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

-- globals the library sets up
assert(_VERSION == "Vorn" and _G._G == _G and _G.print == print)

-- select: a count, from the front, from the back, or nothing past the end
assert(select("#") == 0 and select("#", nil, nil) == 2 and select("#anything", 1, 2, 3) == 3)
assert(select(-1, "a", "b") == "b" and select(-2, "a", "b") == "a")
local second, third = select(2, "a", "b", "c")
assert(second == "b" and third == "c")
assert(select("#", select(5, "a")) == 0)
assert(select("2", "a", "b") == "b")
fails("invalid argument #1 to 'select' (index out of range)", select, 0, "a")
fails("invalid argument #1 to 'select' (index out of range)", select, -3, "a")
fails("invalid argument #1 to 'select' (number expected, got table)", select, {})

-- tonumber: base 10 takes number syntax, other bases the digits of strtoull
assert(tonumber("10", 16) == 16 and tonumber("z", 36) == 35 and tonumber("Z", 36) == 35)
assert(tonumber("8", 8) == nil and tonumber("777", 8) == 511 and tonumber("101", 2) == 5)
assert(tonumber(" 12 ") == 12 and tonumber("1e2") == 100 and tonumber(12.5) == 12.5)
assert(tonumber(nil) == nil and tonumber({}) == nil and tonumber("") == nil and tonumber("12a") == nil)
assert(tonumber("  ff  ", 16) == 255 and tonumber("0x1F", 16) == 31 and tonumber("ff x", 16) == nil)
assert(tonumber("", 16) == nil and tonumber(" ", 16) == nil and tonumber(10, 16) == 16)
assert(tonumber("-1", 16) == 2 ^ 64 and tonumber("+7", 8) == 7 and tonumber("12\0", 16) == nil)
fails("missing argument #1", tonumber)
fails("invalid argument #2 to 'tonumber' (base out of range)", tonumber, "10", 37)
fails("invalid argument #2 to 'tonumber' (base out of range)", tonumber, "10", 1)
fails("invalid argument #1 to 'tonumber' (string expected, got table)", tonumber, {}, 16)

-- metatables: a __metatable field stands in for the metatable and protects it
local plain = {}
assert(setmetatable(plain, nil) == plain and getmetatable(plain) == nil)
local mt = {}
assert(setmetatable(plain, mt) == plain and getmetatable(plain) == mt)
local hiddenmt = {__metatable = false}
local hidden = setmetatable({}, hiddenmt)
assert(getmetatable(hidden) == false)
local guarded = setmetatable({}, {__metatable = "locked"})
assert(getmetatable(guarded) == "locked")
fails("cannot change a protected metatable", setmetatable, guarded, nil)
fails("base.lua:47: cannot change a protected metatable", function() setmetatable(hidden, hiddenmt) end)
fails("invalid argument #2 to 'setmetatable' (nil or table expected, got number)", setmetatable, {}, 5)
fails("missing argument #1 to 'setmetatable' (table expected)", setmetatable)
fails("missing argument #1", getmetatable)
assert(getmetatable(1) == nil and getmetatable(nil) == nil)

-- raw access ignores every metamethod
local eqmt = {__eq = function() return true end}
local e1, e2 = setmetatable({}, eqmt), setmetatable({}, eqmt)
assert(e1 == e2 and not rawequal(e1, e2) and rawequal(e1, e1) and rawequal("a", "a") and not rawequal(1, "1"))
local sized = setmetatable({1, 2}, {__len = function() return 99 end})
assert(#sized == 99 and rawlen(sized) == 2 and rawlen("abcd") == 4 and rawlen("") == 0)
fails("invalid argument #1 to 'rawlen' (table or string expected)", rawlen, 5)
fails("missing argument #2", rawequal, 1)
fails("missing argument #2", rawget, {})
fails("missing argument #3", rawset, {}, 1)
fails("invalid argument #1 to 'rawget' (table expected, got string)", rawget, "s", 1)
fails("table index is nil", rawset, {}, nil, 1)

-- __index and __newindex chains through tables and functions, against rawget and rawset
local base = {inherited = "base", shadowed = "base"}
local middle = setmetatable({shadowed = false}, {__index = base})
local log = {}
local top = setmetatable({}, {
    __index = middle,
    __newindex = function(t, k, v)
        log[#log + 1] = k
        rawset(t, k, v * 2)
    end,
})
assert(top.inherited == "base" and top.shadowed == false and rawget(top, "inherited") == nil)
top.x = 5
assert(rawget(top, "x") == 10 and top.x == 10 and log[1] == "x")
top.x = 7 -- present now, so no metamethod runs
assert(top.x == 7 and #log == 1)
assert(rawset(top, "y", 1) == top and #log == 1 and top.y == 1)
top[1] = 4
assert(rawget(top, 1) == 8 and #log == 2)

local calls = 0
local computed = setmetatable({}, {__index = function(t, k)
    calls = calls + 1
    return tostring(k) .. "!"
end})
assert(computed.a == "a!" and computed[1] == "1!" and calls == 2)
assert(rawget(computed, "a") == nil and calls == 2)
rawset(computed, "a", "own")
assert(computed.a == "own" and calls == 2)

local store = {}
local proxy = setmetatable({}, {__newindex = store, __index = store})
proxy.k = "v"
assert(rawget(proxy, "k") == nil and store.k == "v" and proxy.k == "v")
local inner = {}
local outer = setmetatable({}, {__newindex = setmetatable({}, {__newindex = inner})})
outer.deep = 1
assert(inner.deep == 1 and rawget(outer, "deep") == nil)
rawset(outer, "deep", 2)
outer.deep = 3
assert(rawget(outer, "deep") == 3 and inner.deep == 1)

-- type names: built-in ones from type, declared ones from typeof
assert(type(nil) == "nil" and type(true) == "boolean" and type(1) == "number" and type("") == "string")
assert(type({}) == "table" and type(print) == "function" and type(newproxy()) == "userdata")
assert(typeof(1) == "number" and typeof({}) == "table")
fails("missing argument #1", type)
fails("missing argument #1", typeof)

-- proxies: empty userdata, with a metatable scripts fill when asked
local p = newproxy(true)
local pmt = getmetatable(p)
assert(type(pmt) == "table" and getmetatable(newproxy(false)) == nil and getmetatable(newproxy()) == nil)
pmt.__index = function(_, k) return k .. "?" end
pmt.__type = "Widget" -- proxies keep the plain type name
assert(p.what == "what?" and typeof(p) == "userdata")
assert(newproxy(true) ~= newproxy(true))
fails("invalid argument #1 to 'newproxy' (nil or boolean expected, got number)", newproxy, 1)

-- iteration: ipairs stops at the first nil, pairs and next see every key
local f, s, i = ipairs(top)
assert(s == top and i == 0 and select("#", ipairs({})) == 3)
local seen = 0
for index, value in ipairs({10, 20, nil, 40}) do
    seen = seen + index
    assert(value == index * 10)
end
assert(seen == 3)
local keys, sum = 0, 0
for k, v in pairs({1, 2, 3, a = 4, b = 5}) do
    keys = keys + 1
    sum = sum + v
end
assert(keys == 5 and sum == 15)
assert(next({}) == nil)
local nk, nv = next({7})
assert(nk == 1 and nv == 7 and next({7}, 1) == nil)
local ps, pt, pk = pairs(top)
assert(pt == top and pk == nil and select("#", pairs({})) == 3)
fails("missing argument #1 to 'ipairs' (table expected)", ipairs)
fails("invalid argument #1 to 'pairs' (table expected, got nil)", pairs, nil)
fails("invalid argument #1 to 'next' (table expected, got number)", next, 1)
fails("invalid key to 'next'", next, {}, "absent")

-- text of values
assert(tostring(nil) == "nil" and tostring(false) == "false" and tostring(12) == "12")
assert(tostring(0.1) == "0.1" and tostring(-0.0) == "-0" and tostring(1 / 0) == "inf" and tostring(-1 / 0) == "-inf")
assert(tostring(2 ^ 53) == "9007199254740992" and tostring(1e300) == "1e+300" and tostring(123.456) == "123.456")
assert(#tostring({}) == #"table: 0x" + 16 and #tostring(print) == #"function: 0x" + 16)
assert(#tostring(newproxy()) == #"userdata: 0x" + 16)
assert(tostring(setmetatable({}, {__tostring = function() return "custom" end})) == "custom")
assert(tostring(setmetatable({}, {__tostring = function() return 5 end})) == "5")
fails("'__tostring' must return a string", tostring, setmetatable({}, {__tostring = function() return {} end}))
fails("missing argument #1", tostring)

-- errors: any value, with the position of the level asked
local ok, err = pcall(error)
assert(not ok and err == nil)
local code = {code = 3}
ok, err = pcall(error, code)
assert(not ok and err == code)
fails("plain", error, "plain", 0)
fails("beyond the stack", function() error("beyond the stack", 50) end)
fails("base.lua:169: here", function() error("here") end)
fails("base.lua:170: 42", function() error(42) end)
-- (called through a table, so that no optimization level inlines them away)
local levels = {}
function levels.raiseAtCaller() error("caller's fault", 2) end
fails("base.lua:174: caller's fault", function() levels.raiseAtCaller() end)
function levels.raiseTwoUp() levels.raiseAtCaller() end
fails("base.lua:175: caller's fault", function() levels.raiseTwoUp() end)
fails("base.lua:177: assertion failed!", function() assert(false) end)
fails("base.lua:178: said so", function() assert(nil, "said so") end)
fails("invalid argument #2 to 'assert' (string expected, got table)", assert, false, {})
assert(select("#", assert(1, nil, 3)) == 3)

-- protected calls
local pok, a, b = pcall(function(...) return ... end, 1, 2)
assert(pok and a == 1 and b == 2)
ok, err = pcall(pcall)
assert(not ok and err == "missing argument #1")
local xok, handled = xpcall(error, function(e) return "handled " .. e end, "boom", 0)
assert(not xok and handled == "handled boom")
local sok, total = xpcall(function(x, y) return x + y end, error, 2, 3)
assert(sok and total == 5)
xok, handled = xpcall(error, function() error("again") end, "first")
assert(not xok and handled == "error in error handling")
local nested = 0
xok, handled = xpcall(function() error("inner") end, function(e)
    nested = nested + 1
    return select("#", pcall(error, e)) .. ":" .. e
end)
assert(not xok and nested == 1 and handled == "2:base.lua:194: inner")
fails("missing argument #2 to 'xpcall' (function expected)", xpcall, print)
fails("invalid argument #2 to 'xpcall' (function expected, got nil)", xpcall, print, nil)

-- function environments, by function and by call level
local envs = {}
function envs.readsMarker() return marker end
local own = getfenv(1)
assert(getfenv() == own and getfenv(envs.readsMarker) == own and envs.readsMarker() == nil)
assert(setfenv(envs.readsMarker, {marker = 5}) == envs.readsMarker and envs.readsMarker() == 5)
assert(getfenv(envs.readsMarker).marker == 5 and getfenv(1) == own)
function envs.replacesCallers() setfenv(2, {marker = "caller", getfenv = getfenv}) end
function envs.caller()
    envs.replacesCallers()
    return marker, getfenv(1).marker
end
local m1, m2 = envs.caller()
assert(m1 == "caller" and m2 == "caller")
local threadGlobals = getfenv(0)
assert(getfenv(print) == threadGlobals)
local replacement = {}
assert(select("#", setfenv(0, replacement)) == 0 and getfenv(0) == replacement)
setfenv(0, threadGlobals)
assert(getfenv(0) == threadGlobals and getfenv(1) == own)
fails("invalid argument #1 to 'getfenv' (level must be non-negative)", getfenv, -1)
fails("invalid argument #1 to 'getfenv' (invalid level)", getfenv, 1000)
fails("invalid argument #1 to 'getfenv' (number expected, got table)", getfenv, {})
fails("'setfenv' cannot change environment of given object", setfenv, print, {})
fails("missing argument #2 to 'setfenv' (table expected)", setfenv, 1)
fails("invalid argument #1 to 'setfenv' (number expected, got nil)", setfenv, nil, {})

assert(type(gcinfo()) == "number" and gcinfo() > 0)

print("base ok", select("#", 1, 2, 3), tonumber("ff", 16), tostring(nil), -0.0, 1 / 0, 2 ^ 63, 1e-7)
print()
print(nil, false, "", "tab\tinside", 0.5)
print(setmetatable({}, {__tostring = function() return "shown through __tostring" end}))
