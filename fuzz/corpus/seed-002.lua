function f() x = a.
end