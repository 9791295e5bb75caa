-- A small Vorn program: the command line compiles it into bytecode.
local function greet(name: string): string
    return `Hello, {name}!`
end

local total = 0
for i = 1, 10 do
    total += i
end

print(greet("Vorn"), total)
