-- Table sorting: random numbers with the default order and with a comparison function.
local seed = 12345
local function random()
    seed = (seed * 16807) % 2147483647
    return seed
end

local checksum = 0
for round = 1, 10 do
    local numbers, records = {}, {}
    for i = 1, 20000 do
        numbers[i] = random()
        records[i] = {key = random() % 1000, id = i}
    end
    table.sort(numbers)
    table.sort(records, function(a, b)
        if a.key ~= b.key then
            return a.key < b.key
        end
        return a.id < b.id
    end)
    checksum = (checksum + numbers[round * 100] % 1000 + records[round * 100].id) % 1000000007
end
print(string.format("sort %d", checksum))
