local function f(x)
    if x then
        print(x)
  end

local function g()
end
