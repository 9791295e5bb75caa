
function f()
local c0
return function() return 