        local a = 1
        local f = function()
            local g = function() return a end
            return a
        end
    