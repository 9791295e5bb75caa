-- Closures as iterators: generic for loops driven by Lua functions with upvalues and with a state argument.
local function range(n, step)
    local i = 0
    return function()
        i = i + step
        if i <= n then
            return i
        end
    end
end

local function evens(t, i)
    i = i + 2
    local v = t[i]
    if v then
        return i, v
    end
end

local function chars(s)
    local pos = 0
    return function()
        pos = pos + 1
        if pos <= #s then
            return pos, s:byte(pos)
        end
    end
end

local data = {}
for i = 1, 1000 do
    data[i] = i * 3 % 101
end
local text = string.rep("iterator", 50)

local total = 0
for round = 1, 3000 do
    for i in range(2000, 1) do
        total = total + i % 7
    end
    for i, v in evens, data, 0 do
        total = total + v + i
    end
    for _, b in chars(text) do
        total = total + b
    end
end
print(string.format("iterators %d", total))
