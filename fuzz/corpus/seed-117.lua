return bit32.band(2^32, not -1), math.max(1, "x")
