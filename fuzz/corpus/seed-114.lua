local string = string return string.char(65)
