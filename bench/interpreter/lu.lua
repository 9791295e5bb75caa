-- Row operations: LU factorisation with partial pivoting, repeated on fresh copies.
local function randomMatrix(n, seed)
    local m = {}
    for i = 1, n do
        local row = {}
        for j = 1, n do
            seed = (seed * 16807) % 2147483647
            row[j] = seed / 2147483647
        end
        m[i] = row
    end
    return m
end

local function copy(m, n)
    local c = {}
    for i = 1, n do
        local row, source = {}, m[i]
        for j = 1, n do
            row[j] = source[j]
        end
        c[i] = row
    end
    return c
end

local function factor(a, n, pivots)
    for j = 1, n do
        local p, largest = j, math.abs(a[j][j])
        for i = j + 1, n do
            local v = math.abs(a[i][j])
            if v > largest then
                p, largest = i, v
            end
        end
        pivots[j] = p
        if p ~= j then
            a[p], a[j] = a[j], a[p]
        end
        local pivotRow = a[j]
        local recip = 1 / pivotRow[j]
        for i = j + 1, n do
            local row = a[i]
            local factorValue = row[j] * recip
            row[j] = factorValue
            for k = j + 1, n do
                row[k] = row[k] - factorValue * pivotRow[k]
            end
        end
    end
end

local n = 100
local original = randomMatrix(n, 7)
local pivots = {}
local trace = 0
for _ = 1, 60 do
    local a = copy(original, n)
    factor(a, n, pivots)
    for i = 1, n do
        trace = trace + a[i][i]
    end
end
print(string.format("lu %.6f %d", trace, pivots[n]))
