--!optimize 0
print(x)