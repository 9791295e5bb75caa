        local x = x
        local x = 2
        do local x = 3; y = x end
        y = x
    