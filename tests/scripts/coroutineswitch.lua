-- Coroutine switches: values passed both ways at every count, errors raised inside resumed coroutines
-- (directly, after yields, in nested coroutines, caught inside them) and what resume and wrap make of them.
local function pack(...)
    return {n = select("#", ...), ...}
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
    assert(got[1] == true and got.n == n + 1, n)
    for i = 1, n do
        assert(got[i + 1] == sent[i])
    end
end
local a, b = coroutine.create(function(x) while true do x = coroutine.yield(x + 1) end end), nil
b = coroutine.create(function(x) while true do x = coroutine.yield(x * 2) end end)
local v = 0
for _ = 1, 1000 do
    local _, r = coroutine.resume(a, v)
    _, v = coroutine.resume(b, r)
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
assert(not ok and err == "coroutineswitch.lua:40: attempt to index nil with 'x'" and n == 2, err)
assert(coroutine.status(failing) == "dead")
ok, err = check(failing)
assert(not ok and err == "cannot resume dead coroutine")

local later = coroutine.create(function(x)
    for i = 1, 3 do
        x = coroutine.yield(x + i)
    end
    error({code = x})
end)
assert(select(2, coroutine.resume(later, 10)) == 11)
assert(select(2, coroutine.resume(later, 20)) == 22)
assert(select(2, coroutine.resume(later, 30)) == 33)
ok, err = check(later, 40)
assert(not ok and type(err) == "table" and err.code == 40)
assert(coroutine.status(later) == "dead")
local closed, closeerr = coroutine.close(later)
assert(closed == false and closeerr.code == 40)
assert(coroutine.close(later) == true)

-- an error in a coroutine resumed from a coroutine reaches only its resumer
local outer = coroutine.create(function()
    local inner = coroutine.create(function() error("inner failed") end)
    local iok, ierr = coroutine.resume(inner)
    coroutine.yield(iok, ierr)
    error("outer failed", 0)
end)
local r = pack(coroutine.resume(outer))
assert(r[1] == true and r[2] == false and r[3] == "coroutineswitch.lua:65: inner failed", r[3])
ok, err = check(outer)
assert(not ok and err == "outer failed")

-- errors caught inside the coroutine leave it running; yields across pcall go on after it
local guarded = coroutine.create(function()
    local pok, perr = pcall(function()
        coroutine.yield("inside")
        error("caught", 0)
    end)
    coroutine.yield(pok, perr)
    return "done"
end)
r = pack(coroutine.resume(guarded))
assert(r[1] and r[2] == "inside")
r = pack(coroutine.resume(guarded))
assert(r[1] and r[2] == false and r[3] == "caught")
r = pack(coroutine.resume(guarded))
assert(r[1] and r[2] == "done" and coroutine.status(guarded) == "dead")

-- wrap re-raises with the caller's position; tables pass unchanged
local wrapped = coroutine.wrap(function() coroutine.yield(1) error("wrapped failed", 0) end)
assert(wrapped() == 1)
ok, err = pcall(function() return wrapped() end)
assert(not ok and err == "coroutineswitch.lua:94: wrapped failed", err)
ok, err = pcall(function() return wrapped() end)
assert(not ok and err == "coroutineswitch.lua:96: cannot resume dead coroutine", err)
local tablewrap = coroutine.wrap(function() error({7}) end)
ok, err = pcall(tablewrap)
assert(not ok and err[1] == 7)

-- resuming the running coroutine, and its resumer
local self
self = coroutine.create(function()
    local sok, serr = coroutine.resume(self)
    coroutine.yield(sok, serr)
end)
r = pack(coroutine.resume(self))
assert(r[2] == false and r[3] == "cannot resume running coroutine")

print("coroutineswitch ok")
