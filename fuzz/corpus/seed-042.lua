local p = (x = 1, y = 2)
