function f()
  return 1
  print(x)
end