// The built vornc compiles real Lua 5.1 programs at every optimization and debug level, and every
// blob it writes reads back with the blob reader.

#include "BytecodeBlobReader.h"

#include "../LuaCorpus.h"
#include "../RunVornc.h"

#include <set>

using namespace Vorn;
using namespace Vorn::LuaCorpus;

namespace
{

using Run = Vorn::Test::VorncRun;
using Vorn::Test::runVornc;

// Each file once: the packages install the same file for several Lua versions through links.
std::vector<std::string> distinctFiles(const std::vector<fs::path>& files)
{
    // The set holds the path each file resolves to, and insert reports true only for the first
    // path that reaches a given file. The result keeps that path as it was listed, in corpus
    // order. fs::canonical throws for a path that does not exist, so a dangling link ends the
    // test.
    std::set<fs::path> seen;
    std::vector<std::string> result;

    for (const fs::path& file : files)
        if (seen.insert(fs::canonical(file)).second)
            result.push_back(file.string());

    return result;
}

// Each of the nine level pairs takes one vornc run over the whole corpus with --null and then one
// run per file, so N files cost 9 * (N + 1) processes.
void expectEveryLevelCompiles(const std::vector<fs::path>& corpus)
{
    std::vector<std::string> files = distinctFiles(corpus);

    for (int optimization = 0; optimization <= 2; ++optimization)
        for (int debug = 0; debug <= 2; ++debug)
        {
            const std::string levels[] = {"-O" + std::to_string(optimization), "-g" + std::to_string(debug)};
            SCOPED_TRACE(levels[0] + " " + levels[1]);

            std::vector<std::string> args = {"--null", levels[0], levels[1]};
            args.insert(args.end(), files.begin(), files.end());

            Run all = runVornc(args);
            EXPECT_EQ(all.exitCode, 0);
            EXPECT_EQ(all.err, "");

            for (const std::string& file : files)
            {
                SCOPED_TRACE(file);

                // One file per run leaves a single blob in the output, which is what the reader is
                // given.
                Run one = runVornc({"--binary", levels[0], levels[1], file});
                EXPECT_EQ(one.exitCode, 0);
                EXPECT_EQ(one.err, "");
                EXPECT_NO_THROW(BlobReader::readChecked(one.out));
            }
        }
}

TEST(CompilerCorpus, OwnLuaSourcesCompile)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    // Without this check an empty corpus would pass, because the loop over the files would have
    // nothing to compare.
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();

    expectEveryLevelCompiles(files);
}

TEST(CompilerCorpus, DebianLuaPackagesCompile)
{
    std::string skipReason;
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    if (!files)
        GTEST_SKIP() << skipReason;

    expectEveryLevelCompiles(*files);
}

} // namespace
