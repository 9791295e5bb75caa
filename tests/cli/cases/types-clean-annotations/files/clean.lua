--!strict
type Point<T = number> = { read x: T, write y: T, [string]: boolean, ["key"]: string? }
type Callback<A..., R...> = (A...) -> R...
export type Shape = ({ number } | { Point<number> }) & { name: string }

local function map<T, U>(list: { T }, f: (value: T, index: number) -> U): { U }
    local out: { U } = {}
    for i, v in list do
        out[i] = f(v, i)
    end
    return out
end

local function variadic(...: number): (number, ...string)
    return select("#", ...), "a"
end

local parsed = map({1, 2}, function(v: number, _: number): string return tostring(v) end) :: { string }
local kind: typeof(parsed) = parsed
local flag: true | false | "yes" | nil = nil
local module: Module.Type<number, (string) -> (), ...boolean>? = nil

type function identity(t)
    return t
end
