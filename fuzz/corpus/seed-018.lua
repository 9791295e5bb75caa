local x = f
(g)()