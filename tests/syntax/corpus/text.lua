-- String helpers: templates, word wrapping, escaping and a tiny tokenizer.
module("text", package.seeall)

local format, gsub, sub, byte, char = string.format, string.gsub, string.sub, string.byte, string.char

local escapes = {
    ['\n'] = '\\n', ['\t'] = '\\t', ['"'] = '\\"', ['\\'] = '\\\\',
    ["\r"] = "\\r", ["\0"] = "\\0",
}

function quote(s)
    return '"' .. gsub(s, '[%c"\\]', function(c) return escapes[c] or format("\\%03d", byte(c)) end) .. '"'
end

function expand(template, vars)
    return (gsub(template, "%$(%b{})", function(name)
        local key = sub(name, 2, -2)
        local value = vars[key]
        if value == nil then
            return "${" .. key .. "}"
        end
        return tostring(value)
    end))
end

function wrap(s, width)
    width = width or 72
    local lines, line = {}, ""
    for word in s:gmatch("%S+") do
        if #line + #word + 1 > width and #line > 0 then
            lines[#lines + 1] = line
            line = word
        elseif #line == 0 then
            line = word
        else
            line = line .. " " .. word
        end
    end
    if #line > 0 then table.insert(lines, line) end
    return table.concat(lines, "\n")
end

local long = [[
This is a long string: it keeps "quotes", 'apostrophes' and \backslashes
exactly as they are written.]]

local nested = [==[ a ]] inside ]=] still inside ]==]

--[[ A long comment
spanning lines ]]
--[==[ and one with level ]] inside ]==]

function tokens(source)
    local pos, n = 1, #source
    return function()
        while pos <= n do
            local c = sub(source, pos, pos)
            if c:match("%s") then
                pos = pos + 1
            elseif c:match("[%a_]") then
                local s, e = source:find("^[%w_]+", pos)
                pos = e + 1
                return "name", sub(source, s, e)
            elseif c:match("%d") then
                local s, e = source:find("^%d+%.?%d*", pos)
                pos = e + 1
                return "number", tonumber(sub(source, s, e))
            else
                pos = pos + 1
                return "symbol", c
            end
        end
        return nil
    end
end

local count = 0
for kind, value in tokens("local x = 42 + y_1") do
    count = count + 1
end

print(quote(long), quote(nested), expand("${a} and ${b}", { a = 1 }), wrap(long, 20), count)
print(char(72, 105), ("x"):rep(3), #"abc" == 3, -2 ^ 2, not nil == true, 7 % 3, 2 ^ 3 ^ 2)
