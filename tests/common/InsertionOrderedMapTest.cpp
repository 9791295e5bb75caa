/*
 * Checks that the map iterates in the order in which keys were first inserted, that get returns a
 * pointer or null without inserting, and that clear leaves a map that can be filled again.
 */
#include "Vorn/InsertionOrderedMap.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Vorn;

TEST(InsertionOrderedMapTest, KeepsFirstInsertionOrder)
{
    InsertionOrderedMap<int, int> map;
    map[5] = 50;
    map[1] = 10;
    // Writing to an existing key replaces its value in place, so 5 stays ahead of 1.
    map[5] = 55;

    std::vector<std::pair<int, int>> entries(map.begin(), map.end());
    EXPECT_EQ(entries, (std::vector<std::pair<int, int>>{{5, 55}, {1, 10}}));
    EXPECT_EQ(map.size(), 2u);
}

TEST(InsertionOrderedMapTest, GetFindsOnlyInsertedKeys)
{
    InsertionOrderedMap<std::string, int> map;
    EXPECT_EQ(map.get("a"), nullptr);

    map["a"] = 1;
    ASSERT_NE(map.get("a"), nullptr);
    EXPECT_EQ(*map.get("a"), 1);
    EXPECT_EQ(map.get("b"), nullptr);
    EXPECT_TRUE(map.contains("a"));

    // operator[] on a new key inserts a default value.
    EXPECT_EQ(map["b"], 0);
    EXPECT_TRUE(map.contains("b"));

    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.get("a"), nullptr);

    map["c"] = 3;
    EXPECT_EQ(map.begin()->first, "c");
    EXPECT_EQ(map.size(), 1u);
}
