local a: A | B & C
local b: () = nil
local c: {[string]: number, [number]: string}
local d: (number,) -> ()
local e: {x: number y: string}
local f: = 1
local g: <T>(T) = nil
local h: Module.end
local i: `text`
local j: function
