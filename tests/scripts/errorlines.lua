-- The line a runtime error names when its expression is broken over lines. Each case lists the
-- lines it may name, counted from the line its function begins on: one where every -O and -g
-- level gives the same, two where folding an operand into the instruction moves the error from
-- the operand's line to the line of the operand before it.
local t = {}
local n = nil
local nf = nil

local cases = {
    -- the instruction takes its line from the last operand compiled for it
    {"sum of two fields", {1}, function() return t.x +
        t.y end},
    {"sum with a literal first", {1}, function() return 1 +
        t.x end},
    {"negated field", {1}, function() return not
        n.x end},
    -- a call and a store report the line of the callee and of the target
    {"call", {0}, function() nf(1,
        2) end},
    {"method call", {0}, function() n:m(1,
        2) end},
    {"store", {0}, function() n.x =
        1 end},
    {"second target of two", {1}, function() t.y,
        n.x = 1, 2 end},
    {"numeric for", {0}, function() for i = 1, t
        do end end},
    -- a constant operand is loaded on its own line at -O0 and folded into the instruction from -O1
    {"field plus a literal", {0, 1}, function() return t.x +
        1 end},
    -- a constant key folds into a keyed read from -O1, which takes the key's line
    {"index by a constant local", {0, 1}, function() local k = "x"; return n[
        k] end},
    -- a constant local is folded from -O1 (a load on its own line) unless -g2 keeps it in its register
    {"compare with a constant local", {0, 1}, function() local b = 1; return t <
        b end},
}

local function lineOf(message)
    return tonumber(string.match(message, "^errorlines%.lua:(%d+):"))
end

for _, case in ipairs(cases) do
    local name, offsets, f = case[1], case[2], case[3]
    local ok, message = pcall(f)
    assert(not ok, name .. ": no error")
    local line = lineOf(message)
    assert(line, name .. ": no line in " .. message)
    local first = debug.info(f, "l")
    local allowed = false
    for _, offset in ipairs(offsets) do
        allowed = allowed or line == first + offset
    end
    assert(allowed, name .. ": line " .. line .. " for a function on line " .. first)
end

print(#cases .. " positions")
