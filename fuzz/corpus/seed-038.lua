#!/usr/bin/env vornc
print('start')
break
