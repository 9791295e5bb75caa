local x = 1
[31m
local y = 
local z = 2 "[2Jé"
