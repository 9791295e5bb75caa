print()
--!optimize 2
