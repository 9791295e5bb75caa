-- Every builtin the compiler recognises, called where it recognises it (so a safe environment runs the fast
-- path first) and through a reference it cannot recognise, over a grid of edge inputs: both give the same
-- results to the bit, the same errors, and leave their arguments in the same state.
local inf, nan = 1 / 0, 0 / 0
local NIL = {} -- stands for nil inside the value lists
local S = {} -- the same functions, reached where no call is recognised
for name, lib in {math = math, bit32 = bit32, string = string, table = table, vector = vector, buffer = buffer, integer = integer} do
    S[name] = {}
    for k, f in lib do S[name][k] = f end
end
for _, name in {"assert", "type", "typeof", "rawget", "rawset", "rawequal", "rawlen", "select", "tonumber", "tostring",
    "getmetatable", "setmetatable", "unpack"} do
    S[name] = _G[name]
end
local slowtype, slowpack, slowgetmt, slowreadu8 = S.type, S.string.pack, S.getmetatable, S.buffer.readu8

-- Values made afresh for every call, for the builtins that change their arguments.
local makers = {}
local function fresh(make)
    makers[make] = true
    return make
end
local function value(x)
    if x == NIL then return nil end
    if makers[x] then return x() end
    return x
end

local function samenumber(x, y)
    if x ~= x then return y ~= y and slowpack("<d", x) == slowpack("<d", y) end
    return x == y and 1 / x == 1 / y
end

local function same(x, y, depth)
    local t = slowtype(x)
    if t ~= slowtype(y) then return false end
    if t == "number" then return samenumber(x, y) end
    if t == "vector" then return samenumber(x.x, y.x) and samenumber(x.y, y.y) and samenumber(x.z, y.z) end
    if t == "buffer" then
        if S.buffer.len(x) ~= S.buffer.len(y) then return false end
        for i = 0, S.buffer.len(x) - 1 do
            if slowreadu8(x, i) ~= slowreadu8(y, i) then return false end
        end
        return true
    end
    if t ~= "table" or S.rawequal(x, y) then return S.rawequal(x, y) or x == y end
    -- tables made afresh for each call: the same contents, protection and metatable
    if depth == 0 or S.table.isfrozen(x) ~= S.table.isfrozen(y) or not same(slowgetmt(x), slowgetmt(y), depth - 1) then return false end
    for k, v in x do
        if not same(v, S.rawget(y, k), depth - 1) then return false end
    end
    for k in y do
        if S.rawget(x, k) == nil then return false end
    end
    return true
end

-- An error keeps its text; where it was raised differs between the two call sites.
local function unplaced(message)
    if slowtype(message) ~= "string" then return message end
    return (S.string.gsub(message, "^fastcalls%.lua:%d+: ", ""))
end

local function results(ok, ...)
    -- running out of memory is no difference between the two: it ends the script
    if not ok and ... == "not enough memory" then error(..., 0) end
    if not ok then return 1, ok, unplaced(...) end
    return select("#", ...), ok, ...
end

local function invoke(f, count, a, b, c, d)
    if count == 0 then return results(pcall(f)) end
    if count == 1 then return results(pcall(f, a)) end
    if count == 2 then return results(pcall(f, a, b)) end
    if count == 3 then return results(pcall(f, a, b, c)) end
    return results(pcall(f, a, b, c, d))
end

local compared, failures = 0, {}

-- One call of each on the same (or equally made) arguments.
local function compare(name, fast, slow, count, va, vb, vc, vd)
    local fa, fb, fc, fd = value(va), value(vb), value(vc), value(vd)
    local fn, fok, f1, f2, f3, f4 = invoke(fast, count, fa, fb, fc, fd)
    local sa, sb, sc, sd = value(va), value(vb), value(vc), value(vd)
    local sn, sok, s1, s2, s3, s4 = invoke(slow, count, sa, sb, sc, sd)
    compared = compared + 1
    if fn == sn and fok == sok and same(f1, s1, 2) and same(f2, s2, 2) and same(f3, s3, 2) and same(f4, s4, 2)
        and same(fa, sa, 2) and same(fb, sb, 2) and same(fc, sc, 2) and same(fd, sd, 2) then
        return
    end
    if #failures < 10 then
        local shown = {}
        for i, v in {va, vb, vc, vd} do
            if i <= count then shown[i] = v == NIL and "nil" or tostring(v) end
        end
        failures[#failures + 1] = name .. "(" .. table.concat(shown, ", ") .. "): " .. tostring(f1) .. " / " .. tostring(s1)
    end
end

-- Every tuple of the lists' values, list i giving argument i.
local function each(name, fast, slow, lists)
    local n = #lists
    local la, lb, lc, ld = lists[1] or {NIL}, lists[2] or {NIL}, lists[3] or {NIL}, lists[4] or {NIL}
    for _, a in la do
        for _, b in lb do
            for _, c in lc do
                for _, d in ld do
                    compare(name, fast, slow, n, a, b, c, d)
                end
            end
        end
    end
end

local numbers = {0, -0.0, 1, -1, 0.5, -0.5, -0.4, 2.5, -2.5, nan, inf, -inf, 2 ^ 31 - 0.5, 2 ^ 31 + 0.5, -2 ^ 31 - 0.5,
    2 ^ 32 + 5, 2 ^ 53 + 2, -2 ^ 63, 2 ^ 63, 1e300, 5e-324, 3, 31, 32, 255, 256, "12", "x", true, NIL}
local pairgrid = {0, -0.0, 1, -1, 2.5, -2.5, nan, inf, -inf, 2 ^ 31 + 0.5, -2 ^ 63, 2 ^ 53 + 2, 31, 32, 10, "3", NIL}
local triplegrid = {0, -0.0, 1, 3, nan, -inf, 2 ^ 31 + 0.5, 33, "2", NIL}

-- name, the fast call site, and the lists of its arguments; the slow side calls the library function itself.
local function lib(path)
    local dot = string.find(path, ".", 1, true)
    if not dot then return S[path] end
    return S[string.sub(path, 1, dot - 1)][string.sub(path, dot + 1)]
end
local function check(path, fast, ...)
    each(path, fast, lib(path), {...})
end
-- The same with a slow call site of its own, for calls with constants or varargs.
local function checkpair(name, fast, slow, ...)
    each(name, fast, slow, {...})
end

-- math
check("math.abs", function(a) return math.abs(a) end, numbers)
check("math.acos", function(a) return math.acos(a) end, numbers)
check("math.asin", function(a) return math.asin(a) end, numbers)
check("math.atan", function(a) return math.atan(a) end, numbers)
check("math.ceil", function(a) return math.ceil(a) end, numbers)
check("math.cosh", function(a) return math.cosh(a) end, numbers)
check("math.cos", function(a) return math.cos(a) end, numbers)
check("math.deg", function(a) return math.deg(a) end, numbers)
check("math.exp", function(a) return math.exp(a) end, numbers)
check("math.floor", function(a) return math.floor(a) end, numbers)
check("math.log10", function(a) return math.log10(a) end, numbers)
check("math.rad", function(a) return math.rad(a) end, numbers)
check("math.sinh", function(a) return math.sinh(a) end, numbers)
check("math.sin", function(a) return math.sin(a) end, numbers)
check("math.sqrt", function(a) return math.sqrt(a) end, numbers)
check("math.tanh", function(a) return math.tanh(a) end, numbers)
check("math.tan", function(a) return math.tan(a) end, numbers)
check("math.sign", function(a) return math.sign(a) end, numbers)
check("math.round", function(a) return math.round(a) end, numbers)
check("math.isnan", function(a) return math.isnan(a) end, numbers)
check("math.isinf", function(a) return math.isinf(a) end, numbers)
check("math.isfinite", function(a) return math.isfinite(a) end, numbers)
check("math.frexp", function(a) return math.frexp(a) end, numbers)
check("math.modf", function(a) return math.modf(a) end, numbers)
checkpair("math.frexp one result", function(a) local m = math.frexp(a) return m end, function(a) local m = S.math.frexp(a) return m end, numbers)
check("math.log", function(a) return math.log(a) end, numbers)
check("math.log", function(a, b) return math.log(a, b) end, pairgrid, {2, 10, 0.5, 1, 0, -1, nan, "2", NIL})
check("math.atan2", function(a, b) return math.atan2(a, b) end, pairgrid, pairgrid)
check("math.fmod", function(a, b) return math.fmod(a, b) end, pairgrid, pairgrid)
check("math.ldexp", function(a, b) return math.ldexp(a, b) end, pairgrid, pairgrid)
check("math.pow", function(a, b) return math.pow(a, b) end, pairgrid, pairgrid)
check("math.max", function(a) return math.max(a) end, numbers)
check("math.max", function(a, b) return math.max(a, b) end, pairgrid, pairgrid)
check("math.max", function(a, b, c) return math.max(a, b, c) end, triplegrid, triplegrid, triplegrid)
check("math.min", function(a, b) return math.min(a, b) end, pairgrid, pairgrid)
check("math.min", function(a, b, c) return math.min(a, b, c) end, triplegrid, triplegrid, triplegrid)
checkpair("math.max with a constant", function(a) return math.max(a, 2) end, function(a) return S.math.max(a, 2) end, numbers)
checkpair("math.min of varargs", function(...) return math.min(...) end, function(...) return S.math.min(...) end,
    triplegrid, triplegrid, triplegrid, {1, nan})
check("math.clamp", function(a, b, c) return math.clamp(a, b, c) end, triplegrid, triplegrid, triplegrid)
check("math.lerp", function(a, b, c) return math.lerp(a, b, c) end, triplegrid, triplegrid, {0, 0.5, 1, -0.0, nan, inf, 2, "1", NIL})

-- bit32
check("bit32.bnot", function(a) return bit32.bnot(a) end, numbers)
check("bit32.countlz", function(a) return bit32.countlz(a) end, numbers)
check("bit32.countrz", function(a) return bit32.countrz(a) end, numbers)
check("bit32.byteswap", function(a) return bit32.byteswap(a) end, numbers)
check("bit32.band", function(a, b) return bit32.band(a, b) end, pairgrid, pairgrid)
check("bit32.bor", function(a, b) return bit32.bor(a, b) end, pairgrid, pairgrid)
check("bit32.bxor", function(a, b) return bit32.bxor(a, b) end, pairgrid, pairgrid)
check("bit32.btest", function(a, b) return bit32.btest(a, b) end, pairgrid, pairgrid)
check("bit32.band", function(a, b, c) return bit32.band(a, b, c) end, triplegrid, triplegrid, triplegrid)
check("bit32.arshift", function(a, b) return bit32.arshift(a, b) end, pairgrid, pairgrid)
check("bit32.lshift", function(a, b) return bit32.lshift(a, b) end, pairgrid, pairgrid)
check("bit32.rshift", function(a, b) return bit32.rshift(a, b) end, pairgrid, pairgrid)
check("bit32.lrotate", function(a, b) return bit32.lrotate(a, b) end, pairgrid, pairgrid)
check("bit32.rrotate", function(a, b) return bit32.rrotate(a, b) end, pairgrid, pairgrid)
local fields = {0, 1, 31, 32, -1, 30, 2147483647, 2 ^ 31 + 0.5, nan, "1", NIL}
check("bit32.extract", function(a, b) return bit32.extract(a, b) end, pairgrid, fields)
check("bit32.extract", function(a, b, c) return bit32.extract(a, b, c) end, triplegrid, fields, fields)
check("bit32.replace", function(a, b, c) return bit32.replace(a, b, c) end, triplegrid, triplegrid, fields)
check("bit32.replace", function(a, b, c, d) return bit32.replace(a, b, c, d) end, {0, -1, 2 ^ 32 + 5}, {5, -1}, fields, fields)
checkpair("bit32.extract with constant bounds", function(a) return bit32.extract(a, 4, 3) end,
    function(a) return S.bit32.extract(a, 4, 3) end, numbers)
checkpair("bit32.extract of all 32 bits", function(a) return bit32.extract(a, 0, 32) end,
    function(a) return S.bit32.extract(a, 0, 32) end, numbers)

-- type names, strings and conversions
local proxy = newproxy(true)
getmetatable(proxy).__type = "Named"
local named = setmetatable({}, {__type = "Named", __tostring = function() return "shown" end})
local buf = buffer.create(8)
for i = 0, 7 do buffer.writeu8(buf, i, 0x81 + i * 17) end
local values = {NIL, true, false, 0, -0.0, nan, 1e300, 2 ^ 63, "", "s", " 12 ", "0x10", "1e2", "12a", "-0", "inf", "nan",
    {}, named, print, proxy, vector.create(1, 2, 3), buf, coroutine.create(print), setmetatable({}, {__metatable = false})}
if integer then
    for _, i in {integer.create(0), integer.create(-2 ^ 63), integer.create(7)} do values[#values + 1] = i end
end
check("type", function(a) return type(a) end, values)
check("typeof", function(a) return typeof(a) end, values)
check("tostring", function(a) return tostring(a) end, values)
check("tostring", function(a) return tostring(a) end, numbers)
check("tonumber", function(a) return tonumber(a) end, values)
check("tonumber", function(a, b) return tonumber(a, b) end, {"10", "ff", 10, NIL}, {16, 10, 1, NIL})
check("rawlen", function(a) return rawlen(a) end, values)
check("rawequal", function(a, b) return rawequal(a, b) end, values, {0, -0.0, nan, "s", print, NIL})
check("getmetatable", function(a) return getmetatable(a) end, values)
check("assert", function(a) return assert(a) end, values)
check("assert", function(a, b) return assert(a, b) end, {true, false, NIL, 0}, {"said so", 5, NIL})
checkpair("assert as a statement", function(a) assert(a) return "passed" end, function(a) S.assert(a) return "passed" end, values)

local texts = {"", "abc", "hello", "\0\255", 5, NIL, {}}
local positions = {-1, 0, 1, 2, 3, 5, 2 ^ 31 + 0.5, -2 ^ 63, nan, -inf, "2", NIL}
check("string.len", function(a) return string.len(a) end, texts)
check("string.sub", function(a, b, c) return string.sub(a, b, c) end, texts, positions, positions)
check("string.sub", function(a, b) return string.sub(a, b) end, texts, positions)
check("string.byte", function(a) return string.byte(a) end, texts)
check("string.byte", function(a, b) return string.byte(a, b) end, texts, positions)
check("string.byte", function(a, b, c) return string.byte(a, b, c) end, texts, positions, positions)
checkpair("string.byte three results", function(a, b, c) local x, y, z = string.byte(a, b, c) return x, y, z end,
    function(a, b, c) local x, y, z = S.string.byte(a, b, c) return x, y, z end, texts, positions, positions)
local codes = {65, 0, 255, 256, -1, 2.5, nan, 2 ^ 32 + 65, "66", NIL}
checkpair("string.char()", function() return string.char() end, function() return S.string.char() end)
check("string.char", function(a) return string.char(a) end, codes)
check("string.char", function(a, b) return string.char(a, b) end, codes, codes)
checkpair("string.char of seven", function(a) return string.char(a, a, a, a, a, a, a) end,
    function(a) return S.string.char(a, a, a, a, a, a, a) end, codes)
checkpair("string.char of eight", function(a) return string.char(a, a, a, a, a, a, a, a) end,
    function(a) return S.string.char(a, a, a, a, a, a, a, a) end, codes)

-- select over the caller's varargs
local selectors = {"#", "#x", "x", 0, 1, 2, 3, 4, -1, -3, 2.5, nan, 2 ^ 31 + 0.5, "2", {}, NIL}
checkpair("select", function(i, ...) local v = select(i, ...) return v end, function(i, ...) local v = S.select(i, ...) return v end,
    selectors, {10, NIL}, {NIL}, {30})
checkpair("select without varargs", function(i, ...) local v = select(i, ...) return v end,
    function(i, ...) local v = S.select(i, ...) return v end, selectors)

-- raw access and metatables, on tables made afresh for each call
local shared = {__index = {x = "inherited"}, __newindex = function() error("not raw") end}
local tables = {
    fresh(function() return {10, nil, 30, x = 1} end),
    fresh(function() return table.freeze({10, x = 1}) end),
    fresh(function() return setmetatable({}, shared) end),
    fresh(function() return setmetatable({}, {__metatable = "locked"}) end),
    "text", NIL,
}
local keys = {1, 2, 3, 4, 1.0, 0, -0.0, 2.5, nan, 2 ^ 53 + 2, "x", "y", true, vector.create(0, nan, 0), NIL}
check("rawget", function(a, b) return rawget(a, b) end, tables, keys)
check("rawset", function(a, b, c) return rawset(a, b, c) end, tables, keys, {5, NIL})
check("rawlen", function(a) return rawlen(a) end, tables)
check("getmetatable", function(a) return getmetatable(a) end, tables)
local metatables = {NIL, shared, fresh(function() return {} end), fresh(function() return table.freeze({}) end), 5, "mt"}
check("setmetatable", function(a, b) return setmetatable(a, b) end, tables, metatables)
checkpair("table.insert", function(a, b) table.insert(a, b) end, function(a, b) S.table.insert(a, b) end, tables, {7, NIL})
check("table.insert", function(a, b, c) return table.insert(a, b, c) end, tables, {1, 3, 5, 0, 2.5}, {7})
local lists = {
    fresh(function() return {} end),
    fresh(function() return {1, 2, 3} end),
    fresh(function() return {1, nil, 3} end),
    fresh(function() local t = {} for i = 1, 6 do t[i] = i end return t end),
    fresh(function() return {[1] = 1, [2] = 2} end),
    5, NIL,
}
check("table.unpack", function(a) return table.unpack(a) end, lists)
check("table.unpack", function(a, b, c) return table.unpack(a, b, c) end, lists, {1, 0, 2, 1.5, nan, NIL}, {0, 1, 3, 4, -1, nan, NIL})
check("unpack", function(a) return unpack(a) end, lists)

-- vectors
local vectors = {vector.create(1, 2, 3), vector.create(0, 0, 0), vector.create(-0.0, nan, inf), vector.create(-1.5, 2.5, -2.5),
    vector.create(3, -4, 12), 3, NIL}
check("vector.create", function(a, b) return vector.create(a, b) end, pairgrid, pairgrid)
check("vector.create", function(a, b, c) return vector.create(a, b, c) end, triplegrid, triplegrid, triplegrid)
check("vector.create", function(a, b, c, d) return vector.create(a, b, c, d) end, {1}, {2}, {3, "3"}, {4, "x"})
check("vector.magnitude", function(a) return vector.magnitude(a) end, vectors)
check("vector.normalize", function(a) return vector.normalize(a) end, vectors)
check("vector.floor", function(a) return vector.floor(a) end, vectors)
check("vector.ceil", function(a) return vector.ceil(a) end, vectors)
check("vector.abs", function(a) return vector.abs(a) end, vectors)
check("vector.sign", function(a) return vector.sign(a) end, vectors)
check("vector.cross", function(a, b) return vector.cross(a, b) end, vectors, vectors)
check("vector.dot", function(a, b) return vector.dot(a, b) end, vectors, vectors)
check("vector.min", function(a, b) return vector.min(a, b) end, vectors, vectors)
check("vector.max", function(a, b, c) return vector.max(a, b, c) end, vectors, vectors, vectors)
check("vector.clamp", function(a, b, c) return vector.clamp(a, b, c) end, vectors, vectors, vectors)
check("vector.lerp", function(a, b, c) return vector.lerp(a, b, c) end, vectors, vectors, {0, 0.5, 1, nan, "1", NIL})

-- buffers: reads of one buffer; writes into one of two buffers refilled for every call
local offsets = {0, 1, 4, 5, 7, 8, -1, 0.5, -0.5, 2 ^ 31 + 0.5, 2 ^ 32, -2 ^ 63, nan, inf, "1", NIL}
local reads = {"readi8", "readu8", "readi16", "readu16", "readi32", "readu32", "readf32", "readf64"}
local readsites = {
    function(a, b) return buffer.readi8(a, b) end, function(a, b) return buffer.readu8(a, b) end,
    function(a, b) return buffer.readi16(a, b) end, function(a, b) return buffer.readu16(a, b) end,
    function(a, b) return buffer.readi32(a, b) end, function(a, b) return buffer.readu32(a, b) end,
    function(a, b) return buffer.readf32(a, b) end, function(a, b) return buffer.readf64(a, b) end,
}
for i, name in reads do check("buffer." .. name, readsites[i], {buf, "text", NIL}, offsets) end
local scratch, turn = {buffer.create(8), buffer.create(8)}, 0
local target = fresh(function()
    turn = turn % 2 + 1
    buffer.fill(scratch[turn], 0, 0x5A)
    return scratch[turn]
end)
local stored = {0, 1, -1, 300, -129, 2 ^ 31 + 0.5, 2 ^ 53 + 2, -2 ^ 63, 2 ^ 64, nan, inf, 0.5, -0.0, 1e-46, "5", NIL}
local writes = {"writei8", "writeu8", "writei16", "writeu16", "writei32", "writeu32", "writef32", "writef64"}
local writesites = {
    function(a, b, c) buffer.writei8(a, b, c) end, function(a, b, c) buffer.writeu8(a, b, c) end,
    function(a, b, c) buffer.writei16(a, b, c) end, function(a, b, c) buffer.writeu16(a, b, c) end,
    function(a, b, c) buffer.writei32(a, b, c) end, function(a, b, c) buffer.writeu32(a, b, c) end,
    function(a, b, c) buffer.writef32(a, b, c) end, function(a, b, c) buffer.writef64(a, b, c) end,
}
local wroteoffsets = {0, 4, 5, 7, -1, 2 ^ 32, nan, "1"}
for i, name in writes do
    local library = S.buffer[name]
    checkpair("buffer." .. name, writesites[i], function(a, b, c) library(a, b, c) end, {target}, wroteoffsets, stored)
end

-- the integer library, present and recognised only where flags turn them on
if integer then
    local I = integer.create
    local ints = {I(0), I(1), I(-1), I(2), I(-2), I(63), I(64), I(-64), I(-2 ^ 63), integer.bnot(I(-2 ^ 63)), I(7), I(-7), 1.5, NIL}
    local few = {I(0), I(1), I(-1), I(63), I(64), I(-2 ^ 63), 2, NIL}
    check("integer.create", function(a) return integer.create(a) end, numbers)
    check("integer.tonumber", function(a) return integer.tonumber(a) end, ints)
    for _, name in {"neg", "bnot", "countrz", "countlz", "bswap"} do
        local f = S.integer[name]
        checkpair("integer." .. name, ({neg = function(a) return integer.neg(a) end, bnot = function(a) return integer.bnot(a) end,
            countrz = function(a) return integer.countrz(a) end, countlz = function(a) return integer.countlz(a) end,
            bswap = function(a) return integer.bswap(a) end})[name], f, ints)
    end
    local binaries = {
        add = function(a, b) return integer.add(a, b) end, sub = function(a, b) return integer.sub(a, b) end,
        mul = function(a, b) return integer.mul(a, b) end, div = function(a, b) return integer.div(a, b) end,
        rem = function(a, b) return integer.rem(a, b) end, idiv = function(a, b) return integer.idiv(a, b) end,
        udiv = function(a, b) return integer.udiv(a, b) end, urem = function(a, b) return integer.urem(a, b) end,
        mod = function(a, b) return integer.mod(a, b) end, min = function(a, b) return integer.min(a, b) end,
        max = function(a, b) return integer.max(a, b) end, band = function(a, b) return integer.band(a, b) end,
        bor = function(a, b) return integer.bor(a, b) end, bxor = function(a, b) return integer.bxor(a, b) end,
        btest = function(a, b) return integer.btest(a, b) end, lt = function(a, b) return integer.lt(a, b) end,
        le = function(a, b) return integer.le(a, b) end, ult = function(a, b) return integer.ult(a, b) end,
        ule = function(a, b) return integer.ule(a, b) end, gt = function(a, b) return integer.gt(a, b) end,
        ge = function(a, b) return integer.ge(a, b) end, ugt = function(a, b) return integer.ugt(a, b) end,
        uge = function(a, b) return integer.uge(a, b) end, lshift = function(a, b) return integer.lshift(a, b) end,
        rshift = function(a, b) return integer.rshift(a, b) end, arshift = function(a, b) return integer.arshift(a, b) end,
        lrotate = function(a, b) return integer.lrotate(a, b) end, rrotate = function(a, b) return integer.rrotate(a, b) end,
        extract = function(a, b) return integer.extract(a, b) end,
    }
    for name, site in binaries do check("integer." .. name, site, ints, ints) end
    check("integer.band", function(a) return integer.band(a) end, ints)
    check("integer.bxor", function(a, b, c) return integer.bxor(a, b, c) end, few, few, few)
    check("integer.clamp", function(a, b, c) return integer.clamp(a, b, c) end, few, few, few)
    check("integer.extract", function(a, b, c) return integer.extract(a, b, c) end, few, few, few)
    check("buffer.readinteger", function(a, b) return buffer.readinteger(a, b) end, {buf, NIL}, offsets)
    checkpair("buffer.writeinteger", function(a, b, c) buffer.writeinteger(a, b, c) end,
        function(a, b, c) S.buffer.writeinteger(a, b, c) end, {target}, wroteoffsets, {I(-2), I(-2 ^ 63), 5, 0.5, NIL})
end

for _, failure in failures do print("differs: " .. failure) end
assert(#failures == 0, "the fast and the ordinary call differ")
-- (how many calls depends on the flags, so only their order of magnitude is printed)
print("fast calls agree with the library functions over more than 20000 calls:", compared > 20000)
