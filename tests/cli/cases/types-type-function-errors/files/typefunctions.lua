local outer = 1
type function reaches()
    return outer
end
type function (t)
end
export type function fine(t)
    local inner = t
    return inner
end
