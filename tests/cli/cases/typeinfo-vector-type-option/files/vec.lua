local function scale(v: Vec3, k: number?, w: vector)
  return v
end
