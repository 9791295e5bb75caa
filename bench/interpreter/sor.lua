-- Dense two-dimensional arrays: successive over-relaxation on a grid.
local function randomGrid(n, seed)
    local grid = {}
    for i = 1, n do
        local row = {}
        for j = 1, n do
            seed = (seed * 16807) % 2147483647
            row[j] = seed / 2147483647
        end
        grid[i] = row
    end
    return grid
end

local function relax(grid, n, omega, iterations)
    local quarter = omega * 0.25
    local keep = 1 - omega
    for _ = 1, iterations do
        for i = 2, n - 1 do
            local above, row, below = grid[i - 1], grid[i], grid[i + 1]
            for j = 2, n - 1 do
                row[j] = quarter * (above[j] + below[j] + row[j - 1] + row[j + 1]) + keep * row[j]
            end
        end
    end
end

local n = 100
local grid = randomGrid(n, 42)
relax(grid, n, 1.25, 1200)
local sum = 0
for i = 1, n do
    for j = 1, n do
        sum = sum + grid[i][j]
    end
end
print(string.format("sor %.9f", sum))
