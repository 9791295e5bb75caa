local nаme = 1
