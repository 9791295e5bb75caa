/*
 * Scales monotonic ticks by a clock period fetched only once.
 */
#include "lua.h"

#include "Vorn/MonotonicClock.h"

double lua_clock()
{
    static const double period = Vorn::TimeTrace::getClockPeriod();

    return double(Vorn::TimeTrace::readMonotonicTicks()) * period;
}
