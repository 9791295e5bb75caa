ok = a != b
