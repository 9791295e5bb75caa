#pragma once

#include <stdint.h>

namespace Vorn
{
namespace TimeTrace
{

// The raw monotonic tick counter; getClockPeriod gives the length of one tick.
uint64_t readMonotonicTicks();

} // namespace TimeTrace
} // namespace Vorn
