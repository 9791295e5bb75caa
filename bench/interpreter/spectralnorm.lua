-- Array arithmetic: the spectral norm of an infinite matrix, by power iteration.
local function entry(i, j)
    local ij = i + j - 1
    return 1.0 / (ij * (ij - 1) * 0.5 + i)
end

local function times(out, v, n)
    for i = 1, n do
        local sum = 0
        for j = 1, n do
            sum = sum + entry(i, j) * v[j]
        end
        out[i] = sum
    end
end

local function timesTransposed(out, v, n)
    for i = 1, n do
        local sum = 0
        for j = 1, n do
            sum = sum + entry(j, i) * v[j]
        end
        out[i] = sum
    end
end

local function timesBoth(out, v, scratch, n)
    times(scratch, v, n)
    timesTransposed(out, scratch, n)
end

local n = 500
local u, v, scratch = {}, {}, {}
for i = 1, n do
    u[i] = 1
end
for _ = 1, 10 do
    timesBoth(v, u, scratch, n)
    timesBoth(u, v, scratch, n)
end
local vBv, vv = 0, 0
for i = 1, n do
    vBv = vBv + u[i] * v[i]
    vv = vv + v[i] * v[i]
end
print(string.format("spectralnorm %.9f", math.sqrt(vBv / vv)))
