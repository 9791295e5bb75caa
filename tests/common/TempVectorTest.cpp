/*
 * Checks a list that borrows the tail of a shared vector: it begins at the vector's current end,
 * counts and indexes only its own elements, and removes them when destroyed. Lists on one vector
 * nest like a stack, so the outer list appends only while no inner one is alive.
 */
#include "Vorn/TempVector.h"

#include "LifetimeLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vorn;

TEST(TempVectorTest, AppendsAfterTheSharedElementsAndGivesThemBack)
{
    std::vector<int> shared = {0, 1, 2, 3, 4, 5, 6};
    {
        TempVector<int> list(shared);
        EXPECT_EQ(list.size(), 0u);
        EXPECT_TRUE(list.empty());

        list.push_back(70);
        list.push_back(71);
        list.push_back(72);

        EXPECT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0], 70);
        // Seven elements were there before, so index 0 of the list is index 7 of the vector.
        EXPECT_EQ(&list[0], &shared[7]);
        EXPECT_EQ(list.back(), 72);
        EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{70, 71, 72}));
    }
    EXPECT_EQ(shared, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(TempVectorTest, NestedListsShareOneVectorLikeAStack)
{
    std::vector<std::string> shared;
    TempVector<std::string> outer(shared);
    outer.push_back("a");
    outer.push_back("b");
    {
        TempVector<std::string> inner(shared);
        inner.push_back("x");
        inner.push_back("y");
        inner.push_back("z");
        EXPECT_EQ(inner.front(), "x");
        EXPECT_EQ(shared.size(), 5u);
    }
    EXPECT_EQ(shared.size(), 2u);

    // The outer list can append again once the inner one is gone.
    outer.push_back("c");
    EXPECT_EQ(std::vector<std::string>(outer.begin(), outer.end()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TempVectorTest, DestructionRemovesElementsFromTheLastBackwards)
{
    LifetimeLog log;
    std::vector<Tracked> shared;
    shared.reserve(8);
    shared.emplace_back(log, 0);
    {
        TempVector<Tracked> list(shared);
        list.push_back(Tracked(log, 1));
        list.push_back(Tracked(log, 2));
        // Clearing here keeps the moves and drops of the pushed temporaries out of the log, so
        // only the list's own destruction shows.
        log.events.clear();
    }
    EXPECT_EQ(log.events, (std::vector<std::string>{"drop 2", "drop 1"}));
    EXPECT_EQ(shared.size(), 1u);
}
