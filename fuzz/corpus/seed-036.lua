a = 'unfinished
b = "bad \xZZ escape"
c = `empty {} braces`
d = `{x`
