--!native
print()