const limit = 10
limit = 20
const a, b = 1
