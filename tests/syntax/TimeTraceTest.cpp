/*
 * Checks the time-trace clocks against real time: both readings have to grow by a plausible amount
 * across a sleep, and the seconds clock must not step back between successive readings.
 */
#include "Vorn/TimeTrace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Vorn;

TEST(TimeTraceTest, ClocksAdvanceWithRealTime)
{
    double period = TimeTrace::getClockPeriod();
    EXPECT_GT(period, 0.0);
    EXPECT_LT(period, 1e-3);

    double seconds = TimeTrace::getClock();
    uint32_t micros = TimeTrace::getClockMicroseconds();
    EXPECT_GE(seconds, 0.0);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    double elapsedSeconds = TimeTrace::getClock() - seconds;
    // Unsigned subtraction stays right if the counter wraps during the sleep: from 4294967290 to
    // 29994 is 30000.
    uint32_t elapsedMicros = TimeTrace::getClockMicroseconds() - micros;
    EXPECT_GE(elapsedSeconds, 0.025);
    EXPECT_LT(elapsedSeconds, 10.0);
    EXPECT_GE(elapsedMicros, 25000u);
    EXPECT_LT(elapsedMicros, 10000000u);
}

TEST(TimeTraceTest, ClockNeverRunsBackwards)
{
    double previous = TimeTrace::getClock();
    for (int i = 0; i < 1000; ++i)
    {
        double now = TimeTrace::getClock();
        ASSERT_GE(now, previous);
        previous = now;
    }
}
