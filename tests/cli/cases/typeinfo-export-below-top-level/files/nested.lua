do
  export local x = 1
end
