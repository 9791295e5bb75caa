-- The debug library: what a script learns about call levels and functions, and stack traces.
local function fails(expected, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error where one was expected: " .. expected)
    assert(err == expected, err)
end

-- Called through a table, so that no optimization level inlines them away.
local M = {}

function M.here()
    return debug.info(1, "sln")
end

function M.callerOf()
    return debug.info(2, "sln")
end

function M.outer()
    local source, line, name = M.callerOf()
    return source, line, name
end

function M.self()
    return debug.info(1, "f")
end

function M.varargs(a, b, ...)
    return a, b, ...
end

-- Levels: the function asking, then its caller; the chunk has no name.
local source, line, name = M.here()
assert(source == "debug.lua" and line == 12 and name == "here")
source, line, name = M.outer()
assert(source == "debug.lua" and line == 20 and name == "outer")
source, line, name = debug.info(1, "sln")
assert(source == "debug.lua" and line == 37 and name == "")
print(M.here())
print(M.outer())
assert(M.self() == M.self)

-- A function instead of a level: no frame, so its line is where it was defined.
print(debug.info(M.varargs, "slna"))
print(debug.info(print, "slna"))
local ok, first = pcall(debug.info, M.here, "f")
assert(ok and first == M.here)

-- Nothing for a level beyond the stack or for no options at all.
assert(select("#", debug.info(100, "sln")) == 0)
assert(select("#", debug.info(1, "")) == 0)
assert(select("#", debug.info(1, "a")) == 2)

fails("invalid argument #2 to 'info' (duplicate option)", debug.info, 1, "ss")
fails("invalid argument #2 to 'info' (invalid option)", debug.info, 1, "u")
fails("invalid argument #2 to 'info' (invalid option)", debug.info, 1, "sX")
fails("invalid argument #1 to 'info' (level can't be negative)", debug.info, -1, "s")
fails("invalid argument #1 to 'info' (function or level expected)", debug.info, "up", "s")
fails("invalid argument #1 to 'info' (function or level expected)", debug.info, nil, "s")
fails("missing argument #2 to 'info' (string expected)", debug.info, 1)

-- Tracebacks list Lua frames only, innermost first, each with its line and name.
function M.trace(...)
    return debug.traceback(...)
end

function M.nested(...)
    local text = M.trace(...)
    return text
end

local text = M.nested()
assert(text == "debug.lua:64 function trace\ndebug.lua:68 function nested\ndebug.lua:72\n", text)
text = M.nested("message")
assert(text == "message\ndebug.lua:64 function trace\ndebug.lua:68 function nested\ndebug.lua:74\n", text)
text = M.nested("from the caller", 2)
assert(text == "from the caller\ndebug.lua:68 function nested\ndebug.lua:76\n", text)
text = M.nested(nil, 10)
assert(text == "", text)
print(M.nested("trace"))

fails("invalid argument #2 to 'traceback' (level can't be negative)", debug.traceback, "m", -1)
fails("invalid argument #1 to 'traceback' (string expected, got table)", debug.traceback, {})
