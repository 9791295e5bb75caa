#include "Vorn/Location.h"

#include <gtest/gtest.h>

using namespace Vorn;

TEST(LocationTest, ConstructionAndEquality)
{
    EXPECT_EQ(Location(), Location(Position(0, 0), Position(0, 0)));

    Location first(Position(1, 2), Position(1, 5));
    Location last(Position(3, 0), Position(4, 7));
    Location spanning(first, last);
    EXPECT_EQ(spanning.begin, Position(1, 2));
    EXPECT_EQ(spanning.end, Position(4, 7));

    // Every one of the four numbers takes part in equality.
    const Location others[] = {
        Location(Position(9, 2), Position(4, 7)),
        Location(Position(1, 9), Position(4, 7)),
        Location(Position(1, 2), Position(9, 7)),
        Location(Position(1, 2), Position(4, 9)),
    };
    for (const Location& other : others)
    {
        EXPECT_NE(spanning, other);
        EXPECT_FALSE(spanning == other);
    }

    // The missing position is the largest 32-bit value in both fields, so it differs from the
    // default 0, 0.
    EXPECT_EQ(Position::missing().line, 4294967295u);
    EXPECT_EQ(Position::missing().column, 4294967295u);
}
