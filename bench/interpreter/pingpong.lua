-- Coroutine switches: two coroutines passing a value back and forth, and a generator consumed by a loop.
local function player(step)
    return coroutine.create(function(v)
        while true do
            v = coroutine.yield(v + step)
        end
    end)
end

local ping, pong = player(1), player(2)
local v = 0
for _ = 1, 1500000 do
    local _, a = coroutine.resume(ping, v)
    local _, b = coroutine.resume(pong, a)
    v = b % 1000
end

local function generator(n)
    return coroutine.wrap(function()
        for i = 1, n do
            coroutine.yield(i)
        end
    end)
end

local total = v
for _ = 1, 80 do
    for i in generator(20000) do
        total = total + i % 3
    end
end
print(string.format("pingpong %d", total))
