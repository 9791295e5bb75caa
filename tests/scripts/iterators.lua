-- Generic for loops driven by functions: closures with upvalues, a state and a control value, C
-- iterators, __call, errors raised in the iterator, iterators nested in iterators, and iterators that
-- yield, which suspend the loop or raise the yield error, as the runner's flags decide.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local function range(n)
    local i = 0
    return function()
        i = i + 1
        if i <= n then
            return i
        end
    end
end
local total = 0
for i in range(100) do
    total = total + i
end
assert(total == 5050)
for _ in range(0) do
    error("an empty range ran its body")
end

-- the state and control values reach the iterator; missing results are nil, extra ones dropped
local seen = {}
local function stepper(state, control)
    if control < state.last then
        return control + state.step, control * 2, "x", "dropped"
    end
end
for v, doubled, third, fourth, fifth in stepper, {last = 9, step = 3}, 0 do
    assert(fourth == "dropped" and fifth == nil or fourth == nil)
    seen[#seen + 1] = v .. ":" .. doubled .. ":" .. third .. ":" .. tostring(fifth)
end
assert(table.concat(seen, " ") == "3:0:x:nil 6:6:x:nil 9:12:x:nil", table.concat(seen, " "))

-- the loop ends at a nil first value even when others follow, and break leaves at once
local function holes(_, i)
    i = i + 1
    if i == 4 then
        return nil, "after"
    end
    return i
end
local count = 0
for _ in holes, nil, 0 do
    count = count + 1
end
assert(count == 3)
for i in range(10) do
    if i == 2 then
        break
    end
    count = count + 1
end
assert(count == 4)

-- C iterators, and a table whose __call makes the steps
local words = {}
for w in ("one two three"):gmatch("%a+") do
    words[#words + 1] = w
end
assert(table.concat(words, ",") == "one,two,three")
local callable = setmetatable({n = 0}, {__call = function(self)
    self.n = self.n + 1
    if self.n <= 3 then
        return self.n
    end
end})
local calls = 0
for v in callable do
    calls = calls + v
end
assert(calls == 6)

-- loops over iterators nested inside iterators, the inner ones started from the outer iterator
local function pairsums(n)
    local outer = range(n)
    return function()
        local i = outer()
        if i then
            local s = 0
            for j in range(i) do
                s = s + j
            end
            return i, s
        end
    end
end
local sums = 0
for i, s in pairsums(30) do
    assert(s == i * (i + 1) / 2)
    sums = sums + s
end
assert(sums == 4960)

-- an iterator that starts loops on itself nests its calls as calls from C do, and meets their limit
local function deeper()
    for _ in deeper do
    end
end
fails("iterators.lua:103: C stack overflow", deeper)
local depth = 0
local function nested()
    depth = depth + 1
    if depth < 150 then
        for _ in nested do
        end
    end
end
for _ in nested do
end
assert(depth == 150)

-- errors inside the iterator carry its position and unwind the loop
fails("iterators.lua:121: iterator broke", function()
    for _ in function() error("iterator broke") end do
    end
end)
fails("iterators.lua:126: attempt to perform arithmetic (add) on nil and number", function()
    local function bad(_, c)
        return c + 1
    end
    for _ in bad, nil, nil do
    end
end)
fails("iterators.lua:132: attempt to iterate over a number value", function()
    for _ in 5 do
    end
end)
local traced, text = xpcall(function()
    for _ in function() error("in iterator") end do
    end
end, debug.traceback)
assert(not traced and text:find("^iterators.lua:136: in iterator\niterators.lua:136\niterators.lua:136\niterators.lua:135\n"), text)

-- an iterator that yields: with yielding iterators the loop suspends and goes on when resumed,
-- else the yield raises its error
local function yielding(n)
    local i = 0
    return function()
        i = i + 1
        local back = coroutine.yield(i)
        if i <= n then
            return i, back
        end
    end
end
local co = coroutine.create(function()
    local got = {}
    for i, back in yielding(3) do
        got[#got + 1] = i .. "=" .. back
    end
    return table.concat(got, " ")
end)
local ok, first = coroutine.resume(co)
if ok then
    assert(first == 1 and coroutine.status(co) == "suspended")
    local steps = {}
    for k = 1, 4 do
        local ok2, v = coroutine.resume(co, "r" .. k)
        assert(ok2, v)
        steps[#steps + 1] = tostring(v)
    end
    assert(table.concat(steps, ",") == "2,3,4,1=r1 2=r2 3=r3", table.concat(steps, ","))
    assert(coroutine.status(co) == "dead")
else
    assert(first == "attempt to yield across metamethod/C-call boundary", first)
    assert(coroutine.status(co) == "dead")
end

print("iterators ok")
