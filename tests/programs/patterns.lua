-- String patterns: find, match, gmatch and gsub with captures, anchors, classes, balanced
-- matches and replacement by string, table and function.
print(string.find("hello world", "wor"))
print(string.find("hello world", "o", 6))
print(string.find("a.b.c", ".", 1, true), string.find("a.b.c", "%."))
print(string.find("abc", "x"), string.find("", ""))
print(string.match("key = value", "(%w+)%s*=%s*(%w+)"))
print(string.match("2024-01-15", "(%d+)-(%d+)-(%d+)"))
print(string.match("  trim me  ", "^%s*(.-)%s*$") .. "|")
print(string.match("hello", "()ll()"))
print(string.match("THE (quick) fox", "%((%a+)%)"), string.match("f(a(b)c)d", "%b()"))
print(string.match("abc", "^b"), string.match("abc", "c$"), string.match("aaa", "a-b"), string.match("aaab", "a-b"))
print(string.match("x = 10, y = 20", "y = (%d+)"), string.match("[[nested]]", "%[(%b[])%]"))

local words = {}
for w in string.gmatch("one two  three", "%a+") do
    words[#words + 1] = w
end
print(#words, table.concat(words, "|"))

local pairsFound = {}
for k, v in string.gmatch("a=1, b=2, c=3", "(%w+)=(%w+)") do
    pairsFound[#pairsFound + 1] = k .. v
end
print(table.concat(pairsFound, " "))

print(string.gsub("hello world", "o", "0"))
print(string.gsub("hello world", "l", "L", 2))
print(string.gsub("abc", "", "-"))
print(string.gsub("hello world", "(%w+)", "<%1>"))
print(string.gsub("hello", "(l)(l)", "%2%1%0"))
print(string.gsub("$name is $age", "%$(%w+)", {name = "Ann", age = 7}))
print(string.gsub("1 2 3", "%d", function(d) return d * 2 end))
print(string.gsub("keep", "%w", function() return nil end))
print(string.gsub("a,b,,c", ",", ";"))
print(string.gsub("%d", "%%", "%%%%"))

print(string.rep("ab", 3), string.rep("x", 0) .. "|", string.sub("hello", 2, -2), string.sub("hello", -3))
print(string.byte("A"), string.byte("abc", 1, 3))
print(string.char(72, 105), string.upper("mixed Case"), string.lower("MIXED"), string.len("\0ab"), string.reverse("abc"))
print(("x"):rep(3), ("%d items"):format(5), #"length")
print(string.format("%5s|%-5s|%05d|%x|%X|%o", "ab", "cd", 42, 255, 255, 8))
print(string.format("%q", 'he said "hi"\n'))
print(string.format("%s %s %d%%", "a", 1, 50))
print(tostring(12), tostring("s"), tostring(nil), tostring(true))
