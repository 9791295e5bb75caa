local function id(x) return x end
return id(2)
