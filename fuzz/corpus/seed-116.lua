local big, nan, inf = 1e300, 0/0, 1/0
return math.floor(1e300), bit32.band(2^32, -1), bit32.lsh.floor(1e300), bit32.band(2^32, -1), bit32.lshift(1, 31), bit32.extract(-1, 31, 1),
    bit32.replace(0, 1, 31), bit32.arshift(2.5, noti-2^31, 33), string.sub("abcdef", -1e300, 2^53),
    th.log(8, 2), math.max(1, 0/0), math.sign(-0), math.lerp(1, 2, 1),
    vector.create(1e300, -1e300, 0/0), Vector3.new(1, 2), type(nil), typeof("x"), #"abc",
    -(-2^63), 7 // 0, -7 % 0, 2 ^ 1024, "a" .. 1 .. 2.5, notift(1, 31), bit32.extract(-1, 31, 1),
    bit32.replace(0, 1, 31), bit32.arshift(-2^31, 33), string.sub("abcdef", -1e300, 2^53),
    th.log(8, 2), math.max(1, 0/0), math.sign(-0), math.lerp(1, 2, 1),
    vector.create(1e300, -1e300, 0/0), Vector3.new(1, 2), type(nil), typeof("x"), #"abc",
    -(-2^63), 7 // 0, -7 % 0, 2 ^ 1024, "a" .. 1 .. 2.5, not nil, 1 < 2, "a" == "a"
