-- Table functions: insert, remove, concat, sort with and without a comparison, unpack,
-- lengths of sequences, next and pairs over sorted keys.
local t = {}
for i = 1, 5 do
    table.insert(t, i * 10)
end
table.insert(t, 1, 5)
table.insert(t, 4, 25)
print(#t, table.concat(t, ","))
print(table.remove(t), table.remove(t, 1), #t, table.concat(t, ","))
print(table.concat({}, ","), table.concat({1, 2, 3}), table.concat({"a", "b", "c"}, "-", 2, 3))

local words = {"pear", "apple", "fig", "banana", "cherry"}
table.sort(words)
print(table.concat(words, " "))
table.sort(words, function(a, b) return #a < #b or (#a == #b and a < b) end)
print(table.concat(words, " "))

local numbers = {5, 3, 8, 1, 9, 2, 7, 4, 6, 0}
table.sort(numbers, function(a, b) return a > b end)
print(table.concat(numbers, ""))

local records = {{name = "b", age = 30}, {name = "a", age = 25}, {name = "c", age = 35}}
table.sort(records, function(x, y) return x.age < y.age end)
print(records[1].name, records[2].name, records[3].name)

print(unpack({1, 2, 3}))
print(unpack({1, 2, 3}, 2))
print(unpack({1, 2, 3}, 2, 3), select("#", unpack({}, 1, 3)))

local dict = {zeta = 1, alpha = 2, mid = 3}
local keys = {}
for k in pairs(dict) do
    keys[#keys + 1] = k
end
table.sort(keys)
print(table.concat(keys, " "))

local total = 0
for i, v in ipairs({1, 2, 3, nil, 5}) do
    total = total + i * v
end
print(total)

print(next({}), type(next({1})), rawequal(t, t), rawequal(t, {}))

local nested = {{1, 2}, {3, {4, 5}}}
local function flatten(list, out)
    for _, v in ipairs(list) do
        if type(v) == "table" then
            flatten(v, out)
        else
            out[#out + 1] = v
        end
    end
    return out
end
print(table.concat(flatten(nested, {}), " "))

local queue = {first = 1, last = 0}
local function push(q, v) q.last = q.last + 1 q[q.last] = v end
local function pop(q) local v = q[q.first] q[q.first] = nil q.first = q.first + 1 return v end
push(queue, "a") push(queue, "b") push(queue, "c")
print(pop(queue), pop(queue), queue.last - queue.first + 1)
