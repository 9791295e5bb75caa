print()
--!native