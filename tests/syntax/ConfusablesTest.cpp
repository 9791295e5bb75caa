/*
 * Checks the lookup from a Unicode codepoint to the ASCII text it can be mistaken for, and the
 * table behind it. Two tests call findConfusable with chosen codepoints, some with a row and some
 * without. The other two walk kConfusables itself, so that its order, the form of its texts and
 * its exact size are pinned too, and each row is looked up again to show that the search reaches
 * it.
 */
#include "Vorn/Confusables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Vorn;

TEST(Confusables, KnownLookAlikes)
{
    const std::vector<std::pair<unsigned int, const char*>> rows = {
        {0x0022, "\""},
        {0x0030, "O"},
        {0x0031, "l"},
        {0x0049, "l"},
        {0x007C, "l"},
        {0x0060, "'"},
        {0x006D, "rn"},
        {0x00A0, " "},
        {0x2000, " "},
        {0x2001, " "},
        {0x2002, " "},
        {0x2003, " "},
        {0x2004, " "},
        {0x2005, " "},
        {0x2006, " "},
        {0x2007, " "},
        {0x2008, " "},
        {0x2009, " "},
        {0x200A, " "},
        {0x2028, " "},
        {0x2029, " "},
        {0x00C6, "AE"},
        {0x00D7, "x"},
        {0x0131, "i"},
        {0x01C3, "!"},
        {0x037E, ";"},
        {0x0391, "A"},
        {0x0410, "A"},
        {0x1D400, "A"},
        {0x03BF, "o"},
        {0x0430, "a"},
        {0x0431, "6"},
        {0x2010, "-"},
        {0x2011, "-"},
        {0x2012, "-"},
        {0x2013, "-"},
        {0x2212, "-"},
        {0x2018, "'"},
        {0x2019, "'"},
        {0x201C, "\""},
        {0x201D, "\""},
        {0x2024, "."},
        {0x2025, ".."},
        {0x2026, "..."},
        {0x2039, "<"},
        {0x203A, ">"},
        {0x2044, "/"},
        {0x2215, "/"},
        {0x2057, "''''"},
        {0x2167, "Vlll"},
        {0x247D, "(lO)"},
        {0x02D0, ":"},
        {0x0589, ":"},
        {0x2236, ":"},
        {0xA789, ":"},
        {0xFF1A, ":"},
        {0xFF01, "!"},
        {0x1F76C, "VB"},
    };

    for (const auto& [codepoint, text] : rows)
    {
        SCOPED_TRACE(codepoint);
        const char* found = findConfusable(codepoint);
        // A missing row ends the test here, because ASSERT returns from the function; a wrong text
        // fails only its own row and the loop goes on.
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found, text);
    }
}

TEST(Confusables, CharactersWithoutLookAlike)
{
    // Includes neighbours of table rows, the ends of the code space and a value beyond it.
    for (unsigned int codepoint : {0u, 0x41u, 0x432u, 0x2014u, 0x3000u, 0xFF1Bu, 0x1F76Du, 0x10FFFFu, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(codepoint);
        EXPECT_EQ(findConfusable(codepoint), nullptr);
    }
}

TEST(Confusables, TableIsSortedAndWellFormed)
{
    // With a count of zero, the index kConfusableCount - 1 below would wrap round to a huge
    // number, so the test has to stop first.
    ASSERT_GT(kConfusableCount, 0u);
    EXPECT_EQ(kConfusables[0].codepoint, 0x22u);
    EXPECT_EQ(kConfusables[kConfusableCount - 1].codepoint, 0x1F76Cu);

    size_t belowAscii = 0;
    for (size_t i = 0; i < kConfusableCount; ++i)
    {
        const Confusable& entry = kConfusables[i];
        SCOPED_TRACE(entry.codepoint);

        if (i > 0)
        {
            // Strictly less, so a codepoint listed twice fails as well as one out of order.
            EXPECT_LT(kConfusables[i - 1].codepoint, entry.codepoint);
        }

        // The bound keeps the count inside the fixed array whatever it holds.
        size_t length = strnlen(entry.text, sizeof(entry.text));
        EXPECT_GE(length, 1u);
        EXPECT_LE(length, 4u);
        for (size_t j = 0; j < length; ++j)
            EXPECT_TRUE(entry.text[j] >= 0x20 && entry.text[j] < 0x7F);

        // Every row is reachable through the lookup, not only the ones listed above.
        EXPECT_EQ(findConfusable(entry.codepoint), entry.text);

        // The seven rows counted are 0x22, 0x30, 0x31, 0x49, 0x60, 0x6D and 0x7C, which the first
        // test lists with their texts.
        if (entry.codepoint < 0x80)
            ++belowAscii;
    }

    // Only over-long encodings reach these.
    EXPECT_EQ(belowAscii, 7u);
}

TEST(Confusables, TableSizeAndSpread)
{
    // An exact number, so adding or removing a row means changing it along with the two totals
    // below.
    EXPECT_EQ(kConfusableCount, 1786u);

    size_t aboveBmp = 0;
    std::set<std::string> texts;
    for (size_t i = 0; i < kConfusableCount; ++i)
    {
        // Codepoints past 0xFFFF need four bytes in UTF-8. With 992 of them, 1786 - 992 = 794 rows
        // remain at or below that limit.
        if (kConfusables[i].codepoint > 0xFFFF)
            ++aboveBmp;
        // The set keeps one copy of each text, and many rows share one, such as the single space.
        texts.insert(kConfusables[i].text);
    }

    EXPECT_EQ(aboveBmp, 992u);
    EXPECT_EQ(texts.size(), 298u);
}
