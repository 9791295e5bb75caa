local b, c = f()
