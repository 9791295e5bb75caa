local a = ...
local empty = {}
local list = {1, 2, 3}
local point = {x = 1, y = 2}
local partly = {x = a, y = 2}
local mixed = {1, x = a, 3}
local keyed = {[1] = a, [2] = a}
local gap = {[2] = a}
local general = {[a] = 1, n = 2}
return empty, list, point, partly, mixed, keyed, gap, general
