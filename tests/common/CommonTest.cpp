/*
 * Checks how flag definitions register themselves and how failed assertions are reported. The flag
 * tests look records up by name and type, or walk the linked list that holds all records of one
 * value type. The assertion tests swap the handler: a fixture installs a recorder that fills one
 * shared record and then restores the old handler, while the death tests set theirs in a child
 * process.
 */
#include "ScopedFlag.h"

#include "Vorn/Common.h"

#include <gtest/gtest.h>

#include <string>

// Order matters here: no other boolean flag may come between the first two, because a test below
// expects them to be neighbours in the list.
VORN_FASTFLAGVARIABLE(CommonTestFirstFlag)
VORN_FASTFLAGVARIABLE(CommonTestSecondFlag)
VORN_FASTINTVARIABLE(CommonTestLimit, 42)
VORN_DYNAMIC_FASTFLAGVARIABLE(CommonTestDynamicFlag, true)
VORN_FASTFLAGVARIABLE(CommonTestOnFlag, true)

// Declarations as another file would write them refer to the same records.
VORN_FASTFLAG(CommonTestFirstFlag)
VORN_FASTINT(CommonTestLimit)
VORN_DYNAMIC_FASTFLAG(CommonTestDynamicFlag)

using namespace Vorn;

namespace
{

// Compares addresses from the head of the list, so the head gives 0 and a record that was never
// linked gives -1.
template<typename T>
int positionInList(const FValue<T>* wanted)
{
    int position = 0;
    for (const FValue<T>* flag = FValue<T>::list; flag; flag = flag->next, ++position)
        if (flag == wanted)
            return position;
    return -1;
}

} // namespace

TEST(FastFlagTest, FlagsOfThisFileAreRegisteredWithTheirDefaults)
{
    const FValue<bool>* first = findFlag<bool>("CommonTestFirstFlag");
    const FValue<bool>* dynamicFlag = findFlag<bool>("CommonTestDynamicFlag");
    const FValue<int>* limit = findFlag<int>("CommonTestLimit");

    ASSERT_EQ(first, &FFlag::CommonTestFirstFlag);
    EXPECT_FALSE(first->value);
    EXPECT_FALSE(first->dynamic);
    EXPECT_EQ(first->version, 0u);

    // A definition may name its default.
    const FValue<bool>* on = findFlag<bool>("CommonTestOnFlag");
    ASSERT_EQ(on, &FFlag::CommonTestOnFlag);
    EXPECT_TRUE(on->value);
    EXPECT_FALSE(on->dynamic);

    // A dynamic flag lives in the boolean list like any other.
    ASSERT_EQ(dynamicFlag, &DFFlag::CommonTestDynamicFlag);
    EXPECT_TRUE(dynamicFlag->value);
    EXPECT_TRUE(dynamicFlag->dynamic);

    ASSERT_EQ(limit, &FInt::CommonTestLimit);
    EXPECT_EQ(limit->value, 42);
    EXPECT_FALSE(limit->dynamic);
    EXPECT_EQ(findFlag<bool>("CommonTestLimit"), nullptr);
}

TEST(FastFlagTest, LaterRegistrationsComeFirst)
{
    int first = positionInList(&FFlag::CommonTestFirstFlag);
    int second = positionInList(&FFlag::CommonTestSecondFlag);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // New records go to the head, so the flag defined second is one step nearer to it. Only the
    // distance is checked, since later flags shift both positions.
    EXPECT_EQ(second + 1, first);
}

namespace
{

struct AssertRecord
{
    std::string expression;
    std::string file;
    int line = 0;
    int calls = 0;
};

// The handler has no parameter for caller state, so its results reach the tests through this
// global.
AssertRecord lastAssert;

int recordAssert(const char* expression, const char* file, int line, const char*)
{
    lastAssert.expression = expression;
    lastAssert.file = file;
    lastAssert.line = line;
    ++lastAssert.calls;
    // Zero lets execution continue; a non-zero result aborts, as the death test shows.
    return 0;
}

// Installs a handler that lets execution continue, and restores the previous one.
class AssertHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous = assertHandler();
        assertHandler() = recordAssert;
        lastAssert = AssertRecord();
    }

    void TearDown() override
    {
        assertHandler() = previous;
    }

    AssertHandler previous = nullptr;
};

} // namespace

TEST_F(AssertHandlerTest, FailedAssertionReachesTheHandler)
{
    int evaluations = 0;
    auto countedFalse = [&] {
        ++evaluations;
        return false;
    };

    // Must stay directly above the failing assertion, or the expected line number is wrong.
    int line = __LINE__ + 1;
    VORN_ASSERT(countedFalse());
    VORN_ASSERT(1 + 1 == 2);

#ifdef NDEBUG
    // Release builds do not evaluate assertions.
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(lastAssert.calls, 0);
    (void)line;
#else
    EXPECT_EQ(evaluations, 1);
    // The second assertion holds and must not reach the handler, so the count stays at 1.
    EXPECT_EQ(lastAssert.calls, 1);
    EXPECT_EQ(lastAssert.expression, "countedFalse()");
    EXPECT_NE(lastAssert.file.find("CommonTest.cpp"), std::string::npos);
    EXPECT_EQ(lastAssert.line, line);
#endif
}

#ifndef NDEBUG
// EXPECT_DEATH runs its block in a child process, so these handlers do not leak into later tests.
TEST(AssertHandlerDeathTest, AbortsWhenTheHandlerAsksToStop)
{
    auto stop = [](const char*, const char*, int, const char*) { return 1; };
    EXPECT_DEATH(
        {
            assertHandler() = stop;
            VORN_ASSERT(false && "stop here");
        },
        "");
    EXPECT_DEATH(
        {
            assertHandler() = nullptr;
            VORN_ASSERT(!"no handler");
        },
        "ASSERTION FAILED: !\"no handler\"");
}
#endif
