class Point
    public x: number
    function x(self) end
    function __index(self) end
    function __private(self) end
    function __add(a, b) end
    function scale(self: Point, k: number) end
    public __hidden
    y
end
class Point end
do
    class Inner end
end
