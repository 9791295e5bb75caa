-- Builtin calls the compiler recognises and the same builtins reached where it cannot recognise them agree.
local unrecognised = ({assert})[1]
local values = {1, 0, "", "x", 0/0, -0.0, 1/0, true, {}}
local checked = 0
for i = 1, #values do
    local v = values[i]
    assert(v)
    unrecognised(v)
    local fast, slow = assert(v), unrecognised(v)
    assert(fast == slow or (fast ~= fast and slow ~= slow))
    local a, b = assert(v, "message"), unrecognised(v, "message")
    assert(a == b or (a ~= a and b ~= b))
    checked = checked + 1
end
print("builtins agree on", checked, "values")
