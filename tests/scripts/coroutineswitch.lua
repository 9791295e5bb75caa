-- Coroutine switches: values passed both ways at every count, errors raised inside resumed coroutines
-- (directly, after yields, in nested coroutines, caught inside them) and what resume and wrap make of them.
local function pack(...)
    return {n = select("#", ...), ...}
end

-- the values of a resume that must succeed; a failure's message (a refused allocation) is passed on
local function resumed(co, ...)
    local r = pack(coroutine.resume(co, ...))
    assert(r[1], r[2])
    return table.unpack(r, 2, r.n)
end

-- ping-pong: every resume gets the yielded values back, nils and counts kept
local echo = coroutine.create(function(...)
    local args = pack(...)
    while true do
        args = pack(coroutine.yield(table.unpack(args, 1, args.n)))
    end
end)
for n = 0, 30 do
    local sent = {}
    for i = 1, n do
        sent[i] = i % 3 == 0 and nil or i
    end
    local got = pack(coroutine.resume(echo, table.unpack(sent, 1, n)))
    assert(got[1] == true and got.n == n + 1, got[2])
    for i = 1, n do
        assert(got[i + 1] == sent[i])
    end
end
local a, b = coroutine.create(function(x) while true do x = coroutine.yield(x + 1) end end), nil
b = coroutine.create(function(x) while true do x = coroutine.yield(x * 2) end end)
local v = 0
for _ = 1, 1000 do
    v = resumed(b, (resumed(a, v)))
    v = v % 1009
end
assert(v == 873, v)

-- an error at once, after yields, and with a table as its value
local function check(co, ...)
    local r = pack(coroutine.resume(co, ...))
    return r[1], r[2], r.n
end
local failing = coroutine.create(function() local t = nil return t.x end)
local ok, err, n = check(failing)
assert(not ok and err == "coroutineswitch.lua:46: attempt to index nil with 'x'" and n == 2, err)
assert(coroutine.status(failing) == "dead")
ok, err = check(failing)
assert(not ok and err == "cannot resume dead coroutine")

local later = coroutine.create(function(x)
    for i = 1, 3 do
        x = coroutine.yield(x + i)
    end
    error({code = x})
end)
assert(resumed(later, 10) == 11)
assert(resumed(later, 20) == 22)
assert(resumed(later, 30) == 33)
ok, err = check(later, 40)
assert(not ok and type(err) == "table" and err.code == 40, err)
assert(coroutine.status(later) == "dead")
local closed, closeerr = coroutine.close(later)
assert(closed == false and closeerr.code == 40, closeerr)
assert(coroutine.close(later) == true)

-- an error in a coroutine resumed from a coroutine reaches only its resumer
local outer = coroutine.create(function()
    local inner = coroutine.create(function() error("inner failed") end)
    local iok, ierr = coroutine.resume(inner)
    coroutine.yield(iok, ierr)
    error("outer failed", 0)
end)
local r = pack(resumed(outer))
assert(r[1] == false and r[2] == "coroutineswitch.lua:71: inner failed", r[2])
ok, err = check(outer)
assert(not ok and err == "outer failed", err)

-- errors caught inside the coroutine leave it running; yields across pcall go on after it
local guarded = coroutine.create(function()
    local pok, perr = pcall(function()
        coroutine.yield("inside")
        error("caught", 0)
    end)
    coroutine.yield(pok, perr)
    return "done"
end)
assert(resumed(guarded) == "inside")
r = pack(resumed(guarded))
assert(r[1] == false and r[2] == "caught", r[2])
assert(resumed(guarded) == "done" and coroutine.status(guarded) == "dead")

-- wrap re-raises with the caller's position; tables pass unchanged
local wrapped = coroutine.wrap(function() coroutine.yield(1) error("wrapped failed", 0) end)
assert(wrapped() == 1)
ok, err = pcall(function() return wrapped() end)
assert(not ok and err == "coroutineswitch.lua:98: wrapped failed", err)
ok, err = pcall(function() return wrapped() end)
assert(not ok and err == "coroutineswitch.lua:100: cannot resume dead coroutine", err)
local tablewrap = coroutine.wrap(function() error({7}) end)
ok, err = pcall(tablewrap)
assert(not ok and err[1] == 7, err)

-- resuming the running coroutine, and its resumer
local self
self = coroutine.create(function()
    local sok, serr = coroutine.resume(self)
    coroutine.yield(sok, serr)
end)
r = pack(resumed(self))
assert(r[1] == false and r[2] == "cannot resume running coroutine", r[2])

print("coroutineswitch ok")
