local util = require("util.list")

local function main(...)
    local args = { ... }
    local evens = util.filter(args, function(v) return tonumber(v) % 2 == 0 end)
    for i, v in ipairs(evens) do
        io.write(i, ": ", v, "\n")
    end
    return #evens > 0 and 0 or 1
end

os.exit(main(...))
