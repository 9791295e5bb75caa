#!/usr/bin/env vorn
return 1
