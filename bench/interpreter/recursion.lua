-- Recursive calls with several arguments: Takeuchi's function and Ackermann's.
local function tak(x, y, z)
    if y >= x then
        return z
    end
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
end

local function ack(m, n)
    if m == 0 then
        return n + 1
    end
    if n == 0 then
        return ack(m - 1, 1)
    end
    return ack(m - 1, ack(m, n - 1))
end

local total = 0
for i = 1, 16 do
    total = total + tak(18 + i % 2, 12, 6)
end
for i = 1, 48 do
    total = total + ack(2, 400 + i) + ack(3, 6)
end
print(string.format("recursion %d", total))
