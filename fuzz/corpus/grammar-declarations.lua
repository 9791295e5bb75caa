declare Game: { Players: number }
declare function warn(message: string, ...: any): ()
declare extern type Part with
    Name: string
    read Size: number
    function Clone(self): Part
    [string]: any
end
declare extern type Model extends Part with
    PrimaryPart: Part?
end
