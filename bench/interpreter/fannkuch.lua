-- Small integer arrays: the most flips of pancake prefixes over all permutations.
local function countFlips(perm, perm1, n)
    for i = 1, n do
        perm[i] = perm1[i]
    end
    local flips = 0
    local first = perm[1]
    while first ~= 1 do
        local i, j = 1, first
        while i < j do
            perm[i], perm[j] = perm[j], perm[i]
            i = i + 1
            j = j - 1
        end
        flips = flips + 1
        first = perm[1]
    end
    return flips
end

local function fannkuch(n)
    local perm, perm1, count = {}, {}, {}
    for i = 1, n do
        perm1[i] = i
    end
    local maxFlips, checksum, permutations = 0, 0, 0
    local r = n
    while true do
        while r ~= 1 do
            count[r] = r
            r = r - 1
        end
        local flips = countFlips(perm, perm1, n)
        if flips > maxFlips then
            maxFlips = flips
        end
        checksum = checksum + (permutations % 2 == 0 and flips or -flips)

        -- the next permutation: rotate the first r + 1 elements until a counter runs out
        while true do
            if r == n then
                return checksum, maxFlips
            end
            local head = perm1[1]
            for i = 1, r do
                perm1[i] = perm1[i + 1]
            end
            perm1[r + 1] = head
            count[r + 1] = count[r + 1] - 1
            if count[r + 1] > 0 then
                break
            end
            r = r + 1
        end
        permutations = permutations + 1
    end
end

print(string.format("fannkuch %d %d", fannkuch(9)))
