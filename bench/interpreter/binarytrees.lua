-- Allocation: complete binary trees built, walked and dropped.
local function build(depth)
    if depth == 0 then
        return {}
    end
    depth = depth - 1
    return {build(depth), build(depth)}
end

local function count(tree)
    local left = tree[1]
    if not left then
        return 1
    end
    return 1 + count(left) + count(tree[2])
end

local maxDepth = 14
local longLived = build(maxDepth)
local total = 0
for depth = 4, maxDepth, 2 do
    local iterations = 2 ^ (maxDepth - depth + 4)
    for _ = 1, iterations do
        total = total + count(build(depth))
    end
end
print(string.format("binarytrees %d %d", total, count(longLived)))
