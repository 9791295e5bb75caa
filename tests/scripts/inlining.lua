-- Positions after calls the optimizer compiles in place: the code that uses a call's results reports
-- the caller's line, the called function's code its own line, at every optimization level.
local function get(t, k) return t[k] end
local function fail(message) error(message) end
local function field(t, k)
    return get(t, k)
end
local function bump(t, k)
    return get(t, k) + 1
end

local cfg = {}

-- Each case gives its line as an offset from the line where its function, or the one named by from, begins.
local function expectedLine(case)
    return debug.info(case.from or case[1], "l") + case.at
end

local function errorLine(f)
    local ok, err = pcall(f)
    assert(not ok, "no error")
    print(err)
    -- an error without a position (running out of memory) goes on as it is
    local line = string.match(err, "^inlining%.lua:(%d+):")
    assert(line, err)
    return tonumber(line)
end

local errorCases = {
    {at = 0, function() return get(cfg, "port") + 1 end},
    {at = 0, function() return 1 - get(cfg, "port") end},
    {at = 0, function() return get(cfg, "port") * get(cfg, "scale") end},
    {at = 0, function() return -get(cfg, "port") end},
    {at = 0, function() return #get(cfg, "list") end},
    {at = 0, function() return "value: " .. get(cfg, "name") end},
    {at = 0, function() return get(cfg, "name") .. "!" end},
    {at = 0, function() return get(cfg, "port") < 1 end},
    {at = 0, function() if get(cfg, "port") >= 1 then return 1 end end},
    {at = 0, function() return get(cfg, "sub").x end},
    {at = 0, function() return get(cfg, "sub")[1] end},
    {at = 0, function() get(cfg, "sub").x = 1 end},
    {at = 0, function() return get(cfg, "handler")() end},
    {at = 0, function() return get(cfg, "handler")(get(cfg, "port")) end},
    {at = 0, function() for _ = 1, get(cfg, "count") do end end},
    {at = 2, function()
        return 1 +
            get(cfg, "port")
    end},
    {at = 2, function()
        return "value: " ..
            get(cfg, "name")
    end},
    {at = 2, function()
        return get(cfg, "name")
            .. "!"
    end},
    {at = 2, function()
        return get(cfg, "port") <
            1
    end},
    {at = 2, function()
        return get(cfg, "sub")
            .x
    end},
    {at = 2, function()
        return get(cfg, "handler"
            )(1)
    end},
    {at = 2, function()
        local sub = get(cfg, "sub")
        return sub.x
    end},
    -- nested two deep: the outer function's code keeps its line, the outermost caller its own
    {at = 0, function() return field(cfg, "port") + 1 end},
    {at = 1, function()
        return 2 * field(cfg, "port")
    end},
    {at = 1, from = bump, function() return bump(cfg, "port") end},
    {at = 1, from = bump, function() return bump(cfg, "port") .. "" end},
    -- errors inside the called functions keep their lines
    {at = 0, from = get, function() return get(nil, "port") end},
    {at = 0, from = get, function() return field(nil, "port") end},
    {at = 0, from = get, function() return bump(nil, "port") end},
    {at = 0, from = fail, function() fail("failed") return 1 end},
}

for _, case in ipairs(errorCases) do
    local line = errorLine(case[1])
    assert(line == expectedLine(case), "error at line " .. tostring(line) .. ", expected " .. expectedLine(case))
end

-- Metamethods see the caller's line at level 2 and in a traceback, below their own frame: the line of
-- the instruction that invoked them.
local seen, trace
local function remember()
    seen = debug.info(2, "l")
    trace = debug.traceback()
    return 0
end
local probe = setmetatable({}, {
    __add = remember,
    __concat = remember,
    __lt = remember,
    __len = remember,
    __unm = remember,
    __call = remember,
    __index = remember,
    __newindex = remember,
})
local box = {probe = probe}

local function tracedCallerLine()
    local frames = {}
    for line in string.gmatch(trace, "inlining%.lua:(%d+)") do
        frames[#frames + 1] = tonumber(line)
    end
    return frames[2]
end

local probeCases = {
    {at = 0, function() return get(box, "probe") + 1 end},
    {at = 0, function() return "" .. get(box, "probe") end},
    {at = 0, function() return get(box, "probe") < get(box, "probe") end},
    {at = 0, function() return #get(box, "probe") end},
    {at = 0, function() return -field(box, "probe") end},
    {at = 0, function() return get(box, "probe")() end},
    {at = 0, function() return get(box, "probe").missing end},
    {at = 0, function() get(box, "probe").missing = 1 end},
    {at = 1, function()
        return 1 + field(box, "probe")
    end},
    {at = 2, function()
        return 1 +
            field(box, "probe")
    end},
    {at = 2, function()
        local sum = get(box, "probe")
            + get(box, "probe")
        return sum
    end},
    {at = 1, from = bump, function() return 1 + bump(box, "probe") end},
}

for _, case in ipairs(probeCases) do
    seen, trace = nil, nil
    case[1]()
    local expected = expectedLine(case)
    assert(seen == expected, "seen line " .. tostring(seen) .. ", expected " .. expected)
    assert(tracedCallerLine() == expected, trace)
end
print(#errorCases + #probeCases .. " positions agree")
