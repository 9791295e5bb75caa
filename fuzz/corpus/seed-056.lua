@native local function g() end
