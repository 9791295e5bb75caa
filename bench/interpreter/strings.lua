-- String building: pieces concatenated, joined and formatted.
local parts = {}
local total = 0
for round = 1, 60 do
    for i = 1, 10000 do
        parts[i] = "item" .. i .. ":" .. (i * round) % 97
    end
    local joined = table.concat(parts, ",")
    total = total + #joined
    local s = ""
    for i = 1, 2000 do
        s = s .. string.sub(parts[i], 1, 3)
    end
    total = total + #s + #string.format("%d-%s-%5.2f", round, parts[round], round / 3)
end
print(string.format("strings %d", total))
