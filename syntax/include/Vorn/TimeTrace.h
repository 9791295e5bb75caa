#pragma once

#include <stdint.h>

namespace Vorn
{
namespace TimeTrace
{

// Length of one tick of the monotonic counter, in seconds.
double getClockPeriod();

// Seconds since the first call of getClock (that first call returns about 0).
double getClock();

// Microseconds since the first call of getClockMicroseconds, truncated to 32 bits.
uint32_t getClockMicroseconds();

} // namespace TimeTrace
} // namespace Vorn
