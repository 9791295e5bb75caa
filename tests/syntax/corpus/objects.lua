-- Classes with inheritance, varargs, closures and coroutines in plain Lua 5.1.

local function class(parent)
    local c = {}
    c.__index = c
    if parent then
        setmetatable(c, { __index = parent })
    end
    c.new = function(...)
        local instance = setmetatable({}, c)
        if instance.init then instance:init(...) end
        return instance
    end
    c.super = parent
    return c
end

local Shape = class()

function Shape:init(name, ...)
    self.name = name
    self.tags = { ... }
    self.tagCount = select("#", ...)
end

function Shape:area() return 0 end

function Shape:describe()
    return ("%s with area %.2f"):format(self.name, self:area())
end

local Circle = class(Shape)

function Circle:init(r, ...)
    Circle.super.init(self, "circle", ...)
    self.r = r
end

function Circle:area()
    return math.pi * self.r ^ 2
end

local Rect = class(Shape)
function Rect:init(w, h) Shape.init(self, "rect"); self.w, self.h = w, h end
function Rect:area() return self.w * self.h end

local function counter(start)
    local n = start or 0
    return {
        inc = function(by) n = n + (by or 1); return n end,
        get = function() return n end,
    }
end

local function producer(items)
    return coroutine.wrap(function()
        for i = #items, 1, -1 do
            coroutine.yield(i, items[i])
        end
    end)
end

local shapes = { Circle.new(1, "round"), Rect.new(2, 3), Circle.new(0.5) }
local total = 0
for i, s in ipairs(shapes) do
    total = total + s:area()
    print(i, s:describe(), s.tagCount)
end

local c = counter(10)
c.inc(); c.inc(5)
assert(c.get() == 16)

for index, item in producer { "a", "b", "c" } do
    io.write(index, "=", item, " ")
end
io.write("\n")

local ok, err = pcall(function(...)
    local args = { n = select("#", ...), ... }
    if args.n ~= 2 then error({ code = args.n }) end
    return args[1] + args[2]
end, 1, 2)

local t = {
    [1] = "one", two = 2, "implicit";
    nested = { deep = { deeper = { value = #shapes } } },
    ["with space"] = true,
    f = function(self) return self.two end,
}

print(ok, err, t.nested.deep.deeper.value, t["with space"], t:f(), #t)

local i = 0
while true do
    i = i + 1
    if i >= 3 then break end
end

do
    local a, b, c = 1, 2
    local x = a and b or c
    local y = (a or b) and not c
    print(x, y, a == 1 and "yes" or "no", a ~= b, a <= b, a >= b)
end

return total
