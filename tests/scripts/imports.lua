-- Global paths such as math.abs read the values they name now: after a field or a whole library
-- is replaced, through a table whose __index gives the field, across a nil link, and for paths
-- of one, two and three names.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local function abs(x) return math.abs(x) end
local function twice(x) return lib.twice(x) end
local function deep() return outer.inner.value end
local function top() return answer end

local savedmath = math
lib = {twice = function(x) return 2 * x end}
outer = {inner = {value = 3}}
answer = 42
for round = 1, 3 do
    assert(abs(-2) == 2 and twice(2) == 4 and deep() == 3 and top() == 42)
    lib.twice = function() return "replaced" end
    outer.inner = setmetatable({}, {__index = {value = "inherited"}})
    answer = nil
    math = setmetatable({}, {__index = {abs = function() return "proxied" end}})
    assert(abs(-2) == "proxied" and twice(2) == "replaced" and deep() == "inherited" and top() == nil)
    math = savedmath
    lib = {twice = function(x) return 2 * x end}
    outer.inner = {value = 3}
    answer = 42
    assert(abs(-round) == round and twice(round) == 2 * round)
end

outer.inner = nil
fails("imports.lua:12: attempt to index nil with 'value'", deep)
outer = nil
fails("imports.lua:12: attempt to index nil with 'inner'", deep)
lib = nil
fails("imports.lua:11: attempt to index nil with 'twice'", twice, 1)
print("imports ok")
