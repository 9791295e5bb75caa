local name, n = ...
local greeting = `hello {name}!`
local share = `{n}% of {name} at 100%`
local folded = `tag {"a%b"} {name}`
local constant = `{"x"}{"y"}`
local nothing = `{""}`
return greeting, share, folded, constant, nothing, `{name}` .. "."
