-- Coroutines as scripts use them: resuming and yielding values both ways, statuses, wrapped
-- coroutines, closing, and yields out of protected calls. A failure inside a coroutine
-- (running out of memory too) is raised again here, so that it is never mistaken for a result.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

local function resume(co, ...)
    local results = table.pack(coroutine.resume(co, ...))
    assert(results[1], results[2])
    return table.unpack(results, 2, results.n)
end

local function refused(expected, co, ...)
    local ok, err = coroutine.resume(co, ...)
    assert(not ok and err == expected, err)
end

-- values go in with resume and come out with yield, and the other way round
local co = coroutine.create(function(a, b)
    local c = coroutine.yield(a + b)
    local d, e = coroutine.yield(c * 2)
    return d + e
end)
local sum = resume(co, 1, 2)
local double = resume(co, 10)
local total = resume(co, 3, 4)
assert(sum == 3 and double == 20 and total == 7)
assert(coroutine.status(co) == "dead")
refused("cannot resume dead coroutine", co)

-- many values at once
local many = table.pack(resume(coroutine.create(function()
    coroutine.yield(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25)
end)))
assert(many.n == 25 and many[1] == 1 and many[25] == 25)

-- statuses seen from inside and outside
local outer
local inner = coroutine.create(function()
    local seen = coroutine.status(outer)
    refused("cannot resume normal coroutine", outer)
    return seen
end)
outer = coroutine.create(function()
    assert(coroutine.status(outer) == "running" and coroutine.isyieldable())
    refused("cannot resume running coroutine", outer)
    return resume(inner)
end)
local seen = resume(outer)
assert(seen == "normal" and coroutine.status(outer) == "dead")
assert(coroutine.running() == nil and not coroutine.isyieldable())

-- errors: resume reports them, a wrapped coroutine raises them at its caller
local failing = coroutine.create(function() error("broken", 0) end)
refused("broken", failing)
assert(coroutine.status(failing) == "dead")
local wrapped = coroutine.wrap(function() error("wrapped", 0) end)
fails("coroutines.lua:61: wrapped", function() wrapped() end)
local counter = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)
assert(counter() == 1 and counter() == 2 and counter() == 3)
counter()
fails("coroutines.lua:65: cannot resume dead coroutine", function() counter() end)

-- a wrapped coroutine as the iterator of a loop
local squares = {}
for v in coroutine.wrap(function() for i = 1, 4 do coroutine.yield(i * i) end end) do
    squares[#squares + 1] = v
end
assert(table.concat(squares, ",") == "1,4,9,16")

-- close: a suspended or failed coroutine becomes dead; a running one refuses
local suspended = coroutine.create(function() coroutine.yield() end)
resume(suspended)
assert(coroutine.close(suspended) == true and coroutine.status(suspended) == "dead")
local closedOk, closedError = coroutine.close(failing)
assert(closedOk == false and closedError == "broken" and coroutine.close(failing) == true)
local selfClosing
selfClosing = coroutine.create(function() return coroutine.close(selfClosing) end)
refused("coroutines.lua:81: cannot close running coroutine", selfClosing)

-- a yield leaves a protected call, and the call still catches what happens after the resume
local guarded = coroutine.create(function()
    local ok, err = pcall(function()
        local x = coroutine.yield("inside")
        error("after " .. x, 0)
    end)
    coroutine.yield(ok, err)
    return pcall(coroutine.yield, "direct")
end)
local first = resume(guarded)
local caught, err = resume(guarded, "resume")
local direct = resume(guarded)
local pcallOk, passed = resume(guarded, "through")
assert(first == "inside" and caught == false and err == "after resume", err)
assert(direct == "direct" and pcallOk == true and passed == "through", passed)

print("coroutines", sum, double, total, many.n, seen, first, err, passed, table.concat(squares, ","))
