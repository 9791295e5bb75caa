#include "ParserFixture.h"

#include "../LuaCorpus.h"

using namespace Vorn;
using namespace Vorn::ParserTest;
using namespace Vorn::LuaCorpus;

namespace
{

class ParserCorpus : public ParserFixture
{
protected:
    void expectAllParse(const std::vector<fs::path>& files)
    {
        for (const fs::path& file : files)
        {
            SCOPED_TRACE(file.string());
            std::string source = readWhole(file);
            ParseResult result = parse(source);
            EXPECT_TRUE(result.root);
            EXPECT_TRUE(result.errors.empty()) << result.errors[0].getLocation().begin.line + 1 << ": " << result.errors[0].what();
        }
    }
};

TEST_F(ParserCorpus, OwnLuaSourcesParse)
{
    fs::path corpus = ownCorpus();
    std::vector<fs::path> files = luaFilesUnder(corpus);
    ASSERT_FALSE(files.empty()) << "no corpus in " << corpus;

    expectAllParse(files);
}

// The Lua files of a few Debian packages, fetched into the build directory on first use and
// never installed. Without the packages (offline, or no apt) the test is skipped.
TEST_F(ParserCorpus, DebianLuaPackagesParse)
{
    std::string skipReason;
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    if (!files)
        GTEST_SKIP() << skipReason;

    expectAllParse(*files);
}

} // namespace
