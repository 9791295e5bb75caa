#include "Vorn/TimeTrace.h"

#include "Vorn/Common.h"

// The driver refuses a run that sets it: there is no time-trace recorder.
VORN_FASTFLAGVARIABLE(DebugVornTimeTracing)

namespace Vorn
{
namespace TimeTrace
{

double getClock()
{
    static const double period = getClockPeriod();
    static const double start = double(readMonotonicTicks());

    return (double(readMonotonicTicks()) - start) * period;
}

uint32_t getClockMicroseconds()
{
    static const double period = getClockPeriod() * 1e6;
    static const double start = double(readMonotonicTicks());

    // Through 64 bits, so the count wraps after about 71 minutes instead of overflowing.
    return uint32_t(uint64_t((double(readMonotonicTicks()) - start) * period));
}

} // namespace TimeTrace
} // namespace Vorn
