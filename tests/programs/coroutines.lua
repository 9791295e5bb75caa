-- Coroutines: generators, values passed both ways, status changes, wrap, errors inside.
local function range(n)
    return coroutine.wrap(function()
        for i = 1, n do
            coroutine.yield(i)
        end
    end)
end

local collected = {}
for i in range(5) do
    collected[#collected + 1] = i
end
print(table.concat(collected, " "))

local co = coroutine.create(function(a, b)
    print("start", a, b)
    local c = coroutine.yield(a + b)
    print("got", c)
    local d, e = coroutine.yield(c * 2)
    print("got", d, e)
    return "done", a
end)
print(coroutine.status(co))
print(coroutine.resume(co, 1, 2))
print(coroutine.status(co))
print(coroutine.resume(co, 10))
print(coroutine.resume(co, "x", "y"))
print(coroutine.status(co))
print(coroutine.resume(co))

local failing = coroutine.create(function()
    coroutine.yield(1)
    error("broken", 0)
end)
print(coroutine.resume(failing))
print(coroutine.resume(failing))
print(coroutine.status(failing))

local inner, outer
outer = coroutine.create(function()
    inner = coroutine.create(function()
        print("inner sees outer as", coroutine.status(outer))
        coroutine.yield()
    end)
    coroutine.resume(inner)
    print("inner is", coroutine.status(inner))
    coroutine.yield()
end)
coroutine.resume(outer)
print("outer is", coroutine.status(outer))

local function producer()
    return coroutine.create(function()
        for _, word in ipairs({"alpha", "beta", "gamma"}) do
            coroutine.yield(word)
        end
        return nil
    end)
end

local function consumer(prod)
    local out = {}
    while true do
        local ok, word = coroutine.resume(prod)
        if not word then
            break
        end
        out[#out + 1] = string.upper(word)
    end
    return table.concat(out, ",")
end
print(consumer(producer()))

local gen = coroutine.wrap(function(...)
    local n = select("#", ...)
    while true do
        n = select("#", coroutine.yield(n))
    end
end)
print(gen(1, 2, 3), gen(), gen(nil, nil))
