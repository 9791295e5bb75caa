type Point = { x: number, y: number, read z: string?, write w: boolean }
type Callback<T, U...> = (value: T, U...) -> (boolean, ...string)
export type Map<K = string, V = any> = { [K]: V }
type Union = "a" | "b" | nil | typeof(setmetatable({}, {}))
type Inter = Point & { label: string } & ((number) -> ())
type function Keys(t)
    return t
end
local function sum<T>(a: T, ...: number): number
    local total: number = 0
    for _, v in { ... } do
        total += v :: number
    end
    return total
end
local p: Point = { x = 1, y = 2 } :: Point
