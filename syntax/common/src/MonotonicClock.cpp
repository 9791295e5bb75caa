/*
 * Reads a monotonic tick counter and gives the seconds per tick, so that a tick difference times
 * the period is a duration in seconds.
 */
#include "Vorn/MonotonicClock.h"

#ifdef __APPLE__
#include <mach/mach_time.h>
#else
#include <time.h>
#endif

namespace Vorn
{
namespace TimeTrace
{

#ifdef __APPLE__

double getClockPeriod()
{
    mach_timebase_info_data_t timebase = {};
    mach_timebase_info(&timebase);
    // The ratio is nanoseconds per tick: 125/3 gives about 41.67 ns.
    return double(timebase.numer) / double(timebase.denom) * 1e-9;
}

uint64_t readMonotonicTicks()
{
    return mach_absolute_time();
}

#else

// Ticks are nanoseconds of CLOCK_MONOTONIC.
double getClockPeriod()
{
    return 1e-9;
}

uint64_t readMonotonicTicks()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

#endif

} // namespace TimeTrace
} // namespace Vorn
