        local i = 10
        for i = 1, i do x = i end
        for k, v in pairs(t) do x = k end
        repeat local done = true until done
    