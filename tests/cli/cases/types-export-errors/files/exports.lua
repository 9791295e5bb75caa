export local a, b = 1, 2
export local a = 3
export function f() end
export function f() end
export local K = 1
export class K end
export local function g() end
local function h()
    export local inner = 1
end
return a
