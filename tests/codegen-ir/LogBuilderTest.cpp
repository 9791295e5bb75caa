/*
 * Checks how a log assembles formatted text: the prefix goes before a line only when options are
 * set and ask for it, so a null pointer gives plain text, and long output arrives whole.
 */
#include "Vorn/CodeGenShared.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;

namespace
{

TEST(LogBuilder, PrefixOnlyWhenTheOptionsAskForIt)
{
    AssemblyOptions withPrefix;
    withPrefix.includeIrPrefix = IncludeIrPrefix::Yes;
    // Left at its defaults, which the second case expects to mean no prefix.
    AssemblyOptions withoutPrefix;

    struct Case
    {
        const AssemblyOptions* options;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "x 1\ny 2\n"},
        {&withoutPrefix, "x 1\ny 2\n"},
        {&withPrefix, "x 1\n# y 2\n"},
    };

    for (const Case& c : cases)
    {
        LogBuilder log;
        log.options = c.options;
        log.formatAppend("%s %d\n", "x", 1);
        log.formatAppendWithPrefix("%s %d\n", "y", 2);
        EXPECT_EQ(log.text, c.expected);
    }
}

TEST(LogBuilder, AppendsWithoutTruncatingAndEmptyResultsAddNothing)
{
    LogBuilder log;
    std::string line(1000, 'r');
    log.formatAppend("%s", line.c_str());
    log.formatAppend("%s", "");
    EXPECT_EQ(log.text, line);
}

} // namespace
