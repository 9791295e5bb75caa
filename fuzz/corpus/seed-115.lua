local table = table local t = {} table.insert(t, 1, 2)
