local t = table t.insert()
