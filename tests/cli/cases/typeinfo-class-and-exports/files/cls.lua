export class Point
  public x: number
  public y
  function new(x: number) return Point end
end
export local origin = 0
export function length(p) return p end
local p = Point
