-- A double-ended queue and a priority queue built on plain tables.

local Deque = {}
Deque.__index = Deque

function Deque.new()
    return setmetatable({ first = 0, last = -1, items = {} }, Deque)
end

function Deque:pushLeft(value)
    local first = self.first - 1
    self.first = first
    self.items[first] = value
end

function Deque:pushRight(value)
    local last = self.last + 1
    self.last = last
    self.items[last] = value
end

function Deque:popLeft()
    local first = self.first
    if first > self.last then
        error("deque is empty", 2)
    end
    local value = self.items[first]
    self.items[first] = nil
    self.first = first + 1
    return value
end

function Deque:popRight()
    local last = self.last
    if self.first > last then error("deque is empty", 2) end
    local value = self.items[last]
    self.items[last] = nil
    self.last = last - 1
    return value
end

function Deque:size() return self.last - self.first + 1 end

local Heap = setmetatable({}, {
    __call = function(class, compare)
        return setmetatable({ n = 0, compare = compare or function(a, b) return a < b end }, class)
    end,
})
Heap.__index = Heap

local function swap(t, i, j)
    t[i], t[j] = t[j], t[i]
end

function Heap:push(value)
    local n = self.n + 1
    self.n = n
    self[n] = value
    while n > 1 do
        local parent = math.floor(n / 2)
        if not self.compare(self[n], self[parent]) then break end
        swap(self, n, parent)
        n = parent
    end
end

function Heap:pop()
    if self.n == 0 then return nil end
    local top, n = self[1], self.n
    self[1], self[n] = self[n], nil
    n = n - 1
    self.n = n
    local i = 1
    repeat
        local smallest, l, r = i, 2 * i, 2 * i + 1
        if l <= n and self.compare(self[l], self[smallest]) then smallest = l end
        if r <= n and self.compare(self[r], self[smallest]) then smallest = r end
        if smallest == i then break end
        swap(self, i, smallest)
        i = smallest
    until false
    return top
end

local function sortWithHeap(list, ...)
    local heap = Heap(...)
    for _, v in ipairs(list) do heap:push(v) end
    local out = {}
    for i = 1, #list do out[i] = heap:pop() end
    return out
end

local d = Deque.new()
for i = 1, 10, 3 do d:pushRight(i) end
d:pushLeft(-1)
assert(d:size() == 5 and d:popLeft() == -1)

local sorted = sortWithHeap({ 5, 3, 9, 1, 1e3, 0x10, .5 }, function(a, b) return a > b end)
print(table.concat(sorted, ", "))

return { Deque = Deque, Heap = Heap, sort = sortWithHeap }
