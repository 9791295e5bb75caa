-- The os library's time functions, in UTC wherever a result is checked, so the machine's zone does not matter.

local function raises(message, f, ...)
    local ok, err = pcall(f, ...)
    assert(not ok, "no error")
    assert(err == message, err)
end

local day = 86400
local times = {
    {{year = 1970, month = 1, day = 1, hour = 0}, 0},
    {{year = 1970, month = 1, day = 1}, 43200}, -- the hour defaults to noon
    {{year = 2000, month = 1, day = 1, hour = 0}, 946684800},
    {{year = 2000, month = 3, day = 1, hour = 0}, 946684800 + 60 * day}, -- 2000 is a leap year
    {{year = 2100, month = 3, day = 1, hour = 0}, 4107542400}, -- 2100 is not
    {{year = 2021, month = 14, day = 1, hour = 0}, 1643673600}, -- February 2022
    {{year = 2022, month = 2, day = 1, hour = 0}, 1643673600},
    {{year = 2022, month = -10, day = 1, hour = 0}, 1612137600}, -- February 2021
    {{year = 2022, month = 0, day = 1, hour = 0}, 1638316800}, -- December 2021
    {{year = 2022, month = -11, day = 1, hour = 0}, 1609459200}, -- January 2021
    {{year = 2022, month = 3, day = 0, hour = 0}, 1646006400}, -- the last day of February
    {{year = 1970, month = 1, day = 1, hour = 25, min = -60, sec = 61}, 86461},
    {{year = "1970", month = 1.9, day = 2, hour = 0}, day}, -- strings convert, fractions truncate
    {{year = 1969, month = 12, day = 31}, nil},
    {{year = 1970, month = 1, day = 1, hour = 0, sec = -1}, nil},
    -- day counts beyond 32 bits are times the library does not represent
    {{year = 1e7, month = 1, day = 1}, nil},
    {{year = 2 ^ 40, month = 1, day = 1}, nil},
    {{year = 2000, month = -2 ^ 40, day = 1}, nil},
    {{year = 2000, month = 1, day = 2 ^ 31 - 1}, nil},
    {{year = 5000000, month = 1, day = 1, hour = 0}, 157722592780800},
}
for i = 1, #times do
    assert(os.time(times[i][1]) == times[i][2], i)
end
raises("field 'day' missing in date table", os.time, {year = 2000, month = 1})
raises("field 'month' missing in date table", os.time, {year = 2000, day = 1})
raises("field 'year' missing in date table", os.time, {day = 1, month = 1, year = "two thousand"})
raises("invalid argument #1 to 'time' (table expected, got number)", os.time, 5)
assert(os.time() > 1.6e9 and os.time(nil) > 1.6e9)
print("time:", #times, "dates")

local dates = {
    {"!%Y-%m-%d", 0, "1970-01-01"},
    {"!%H:%M:%S", 3661, "01:01:01"},
    {"!%j %w %y", 946684800, "001 6 00"},
    {"!100%", 0, "100%"}, -- a '%' that ends the format stays
    {"!%%d", 0, "%d"},
    {"!plain", 0, "plain"},
    {"!", 0, ""},
    {"!%Y", 2 ^ 60, nil}, -- beyond the calendar's years
    {"!%Y", -1e300, nil},
    {"%Y", -1, nil}, -- local times are never negative
    {"!%Y", -1, "1969"},
    {"!%Y-%m-%d", 1643673600.9, "2022-02-01"},
}
for i = 1, #dates do
    local d = dates[i]
    assert(os.date(d[1], d[2]) == d[3], i)
end
raises("invalid argument #1 to 'date' (invalid conversion specifier)", os.date, "%Q", 0)
raises("invalid argument #1 to 'date' (invalid conversion specifier)", os.date, "!%Ez", 0)
raises("invalid argument #2 to 'date' (number expected, got table)", os.date, "!%Y", {})

local t = os.date("!*t", 951782400 + 3723) -- 2000-02-29 01:02:03, a Tuesday
assert(t.year == 2000 and t.month == 2 and t.day == 29 and t.hour == 1 and t.min == 2 and t.sec == 3)
assert(t.wday == 3 and t.yday == 60 and t.isdst == false)
local utc = os.date("!*t", 0)
assert(os.time(utc) == 0, "a UTC date table reads back as its time")
local now = os.date("*t")
assert(now.isdst == nil or now.isdst == true or now.isdst == false)
assert(type(os.date()) == "string")
print("date:", #dates, "formats and the date tables")

assert(os.difftime(10, 4) == 6 and os.difftime(3) == 3)
local c = os.clock()
assert(type(c) == "number" and os.clock() >= c)
print("difftime and clock")
