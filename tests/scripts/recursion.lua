-- Lua-to-Lua calls and returns: arguments and results adjusted at every depth, the stack grown under a
-- running recursion, overflow and errors raised deep down with their positions and tracebacks.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

-- several arguments, fewer and more than the parameters, at every depth
local function tak(x, y, z)
    if y >= x then
        return z
    end
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
end
assert(tak(18, 12, 6) == 7)

local function missing(a, b, c, depth)
    if depth == 0 then
        return a, b, c
    end
    return missing(a, nil, c, depth - 1)
end
local ma, mb, mc = missing(1, 2, 3, 50)
assert(ma == 1 and mb == nil and mc == 3)

local function countdown(n, a, b)
    assert(a == nil and b == nil)
    if n == 0 then
        return 0
    end
    return 1 + countdown(n - 1)
end
assert(countdown(300) == 300)

local function extra(n, ...)
    if n == 0 then
        return select("#", ...), ...
    end
    return extra(n - 1, n, ...)
end
local count, first, second = extra(40)
assert(count == 40 and first == 1 and second == 2)

-- results: one for one, several, none, and all of them through many frames
local function spread(n)
    if n == 0 then
        return 1, 2, 3
    end
    return spread(n - 1)
end
local s1, s2, s3, s4 = spread(100)
assert(s1 == 1 and s2 == 2 and s3 == 3 and s4 == nil)
assert(select("#", spread(100)) == 3)
local function nothing(n)
    if n > 0 then
        return nothing(n - 1)
    end
end
assert(select("#", nothing(20)) == 0)
local one, absent = (spread(5))
assert(one == 1 and absent == nil)

-- frames with many registers move the stack while the recursion runs; values below stay in place
local function wide(n, acc)
    local a1, a2, a3, a4, a5, a6, a7, a8 = n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7
    local b1, b2, b3, b4, b5, b6, b7, b8 = a1 * 2, a2 * 2, a3 * 2, a4 * 2, a5 * 2, a6 * 2, a7 * 2, a8 * 2
    if n == 0 then
        return acc
    end
    local r = wide(n - 1, acc + a1 + a8 + b1 + b8)
    assert(a1 == n and b8 == 2 * (n + 7))
    return r
end
assert(wide(3000, 0) == 6 * 3000 * 3001 / 2 + 21 * 3000)

-- the frame limit, and the recursion working again after it
local function infinite(n)
    return 1 + infinite(n + 1)
end
fails("recursion.lua:79: stack overflow", infinite, 1)
assert(countdown(15000) == 15000)
fails("recursion.lua:79: stack overflow", infinite, 1)

-- an error deep down carries its own position; the frames above it are gone afterwards
local function descend(n, message)
    if n == 0 then
        error(message)
    end
    local r = descend(n - 1, message)
    return r
end
fails("recursion.lua:88: deep", descend, 500, "deep")
local ok, value = pcall(descend, 10, {code = 7})
assert(not ok and value.code == 7)
fails("recursion.lua:99: attempt to perform arithmetic (add) on nil and number", function()
    local function add(n, step)
        if n == 0 then
            return step + 1
        end
        return add(n - 1, n > 1 and 1 or nil)
    end
    return add(30, 1)
end)

-- a traceback lists every frame of the recursion, innermost first
local function trace(n)
    if n == 0 then
        error("bottom")
    end
    return (trace(n - 1))
end
local traced, text = xpcall(trace, debug.traceback, 4)
assert(not traced)
local lines = {}
for line in text:gmatch("[^\n]+") do
    lines[#lines + 1] = line
end
assert(lines[1] == "recursion.lua:109: bottom", lines[1])
for i = 2, 6 do
    assert(lines[i]:find("^recursion.lua:1[01][91] function trace$"), lines[i])
end
assert(lines[2] == "recursion.lua:109 function trace" and lines[3] == "recursion.lua:111 function trace")

-- errors under protected calls at every level unwind one level each
local function guarded(n)
    if n == 0 then
        error("leaf", 0)
    end
    local ok2, err = pcall(guarded, n - 1)
    assert(not ok2)
    error(err .. n, 0)
end
fails("leaf12345", guarded, 5)

print("recursion ok")
