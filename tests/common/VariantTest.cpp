/*
 * Checks a tagged union that holds one of its listed types at a time. The index is the position of
 * the held type in that list, get_if gives null for another type, and visit hands the held value
 * to the matching overload. A shared LifetimeLog pins down which copies, moves and drops each
 * construction and assignment makes.
 */
#include "Vorn/Variant.h"

#include "LifetimeLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vorn;

namespace
{

struct Property
{
    int slot;
};

struct Method
{
    const char* name;
};

} // namespace

TEST(VariantTest, HoldsTheConstructedAlternative)
{
    Variant<Property, Method, std::string> property(Property{3});
    Variant<Property, Method, std::string> method(Method{"run"});
    Variant<Property, Method, std::string> text(std::string(40, 't'));
    // Default construction picks the first listed type, hence index 0 below.
    Variant<Property, Method, std::string> first;

    EXPECT_EQ(property.index(), 0);
    EXPECT_EQ(method.index(), 1);
    EXPECT_EQ(text.index(), 2);
    EXPECT_EQ(first.index(), 0);

    ASSERT_NE(get_if<Property>(&property), nullptr);
    EXPECT_EQ(get_if<Property>(&property)->slot, 3);
    EXPECT_EQ(get_if<Method>(&property), nullptr);
    EXPECT_STREQ(get<Method>(method).name, "run");
    EXPECT_EQ(get<std::string>(text), std::string(40, 't'));
    // The cast gives the null pointer a variant type from which get_if can deduce its template
    // arguments.
    EXPECT_EQ(get_if<Property>(static_cast<Variant<Property, Method, std::string>*>(nullptr)), nullptr);
}

TEST(VariantTest, VisitCallsTheMatchingOverload)
{
    std::vector<Variant<Property, Method>> members = {Property{1}, Method{"m"}, Property{2}};

    std::string trace;
    for (const auto& member : members)
        visit(overloaded{
                  [&](const Property& p) { trace += "p" + std::to_string(p.slot); },
                  [&](const Method& m) { trace += std::string("m:") + m.name; },
              },
            member);
    EXPECT_EQ(trace, "p1m:mp2");

    // A mutable visit can change the held value and return a result.
    int old = visit(overloaded{
                        [](Property& p) { return p.slot++; },
                        [](Method&) { return -1; },
                    },
        members[2]);
    // The post-increment returns the 2 held before and leaves 3 behind, which shows that the
    // visitor received a reference and not a copy.
    EXPECT_EQ(old, 2);
    EXPECT_EQ(get<Property>(members[2]).slot, 3);
}

TEST(VariantTest, CopyMoveAndDestroyGoThroughTheHeldAlternative)
{
    LifetimeLog log;
    {
        Variant<int, Tracked> original(Tracked(log, 7));
        EXPECT_EQ(log.events, (std::vector<std::string>{"make 7", "move 7", "drop -1"}));
        log.events.clear();

        Variant<int, Tracked> copy(original);
        Variant<int, Tracked> moved(std::move(original));
        // No drop appears yet: the moved-from original still holds a Tracked, now with id -1,
        // until its scope ends.
        EXPECT_EQ(log.events, (std::vector<std::string>{"copy 7", "move 7"}));
        EXPECT_EQ(get<Tracked>(copy).value(), 7);
        EXPECT_EQ(get<Tracked>(moved).value(), 7);
        log.events.clear();

        // Assigning another alternative destroys the held one first.
        copy = Variant<int, Tracked>(5);
        EXPECT_EQ(log.events, (std::vector<std::string>{"drop 7"}));
        EXPECT_EQ(copy.index(), 0);
        EXPECT_EQ(get<int>(copy), 5);
        log.events.clear();

        copy = moved;
        // The value is copied into a temporary and then moved in; "drop -1" is that emptied
        // temporary. The target held an int, so nothing of its own is logged.
        EXPECT_EQ(log.events, (std::vector<std::string>{"copy 7", "move 7", "drop -1"}));
        // The three are the emptied one in original and one each in copy and moved.
        EXPECT_EQ(log.live, 3);
        log.events.clear();

        moved.emplace<int>(9);
        EXPECT_EQ(get<int>(moved), 9);
        EXPECT_EQ(log.events, (std::vector<std::string>{"drop 7"}));
    }
    EXPECT_EQ(log.live, 0);
}

TEST(VariantTest, SelfAssignmentKeepsTheValue)
{
    Variant<int, std::string> value(std::string(50, 's'));
    Variant<int, std::string>& alias = value;

    // The string is too long for the usual short-string storage, so destroying the held value
    // before reading the source would lose its text.
    value = alias;
    EXPECT_EQ(get<std::string>(value), std::string(50, 's'));
    value = std::move(alias);
    EXPECT_EQ(get<std::string>(value), std::string(50, 's'));
}
