#pragma once

#include "Vorn/MonotonicClock.h"

#include <stdint.h>

namespace Vorn
{
namespace TimeTrace
{

// Seconds since the first call of getClock (that first call returns about 0).
double getClock();

// Microseconds since the first call of getClockMicroseconds, truncated to 32 bits.
uint32_t getClockMicroseconds();

} // namespace TimeTrace
} // namespace Vorn
