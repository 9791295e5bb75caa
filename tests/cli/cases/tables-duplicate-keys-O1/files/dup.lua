local f = ...
local twice = {x = 1, x = 2}
local callFirst = {x = f(), x = 2}
local callLast = {x = 2, x = f()}
local between = {x = 1, y = f(), x = 3}
return twice, callFirst, callLast, between
