#pragma once

#include <stdint.h>

// The one place that reads the platform's monotonic clock; the compiler's timers and
// the virtual machine's clock both count its ticks.
namespace Vorn
{
namespace TimeTrace
{

// Length of one tick of the monotonic counter, in seconds.
double getClockPeriod();

// The raw monotonic tick counter; getClockPeriod gives the length of one tick.
uint64_t readMonotonicTicks();

} // namespace TimeTrace
} // namespace Vorn
