local M = {}

function M.filter(list, keep)
    local out = {}
    for _, v in ipairs(list) do
        if keep(v) then out[#out + 1] = v end
    end
    return out
end

function M.reduce(list, f, acc)
    for i = 1, #list do acc = f(acc, list[i]) end
    return acc
end

M.sum = function(list) return M.reduce(list, function(a, b) return a + b end, 0) end

return setmetatable(M, { __index = function(_, k) error("no function " .. tostring(k), 2) end })
