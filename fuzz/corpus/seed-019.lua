--!strict
x = 1 --!native  	
--! 
-- plain
--[[!long]]
--x!