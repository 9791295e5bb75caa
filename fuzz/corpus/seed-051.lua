--!optimize0
print(x)