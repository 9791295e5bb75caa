local function pure() return 1 end
setfenv(1, {})
return pure
