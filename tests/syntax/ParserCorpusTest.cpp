#include "ParserFixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Vorn;
using namespace Vorn::ParserTest;

namespace fs = std::filesystem;

namespace
{

std::vector<fs::path> luaFilesUnder(const fs::path& root)
{
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".lua")
            files.push_back(entry.path());
    return files;
}

std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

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
    fs::path corpus = fs::path(__FILE__).parent_path() / "corpus";
    std::vector<fs::path> files = luaFilesUnder(corpus);
    ASSERT_FALSE(files.empty()) << "no corpus in " << corpus;

    expectAllParse(files);
}

// The Lua files of a few Debian packages, fetched into the build directory on first use and
// never installed. Without the packages (offline, or no apt) the test is skipped.
TEST_F(ParserCorpus, DebianLuaPackagesParse)
{
    const fs::path dir = fs::current_path() / "debian-lua-corpus";
    const fs::path unpacked = dir / "unpacked";

    if (!fs::exists(unpacked))
    {
        std::string command = "mkdir -p '" + dir.string() + "' && cd '" + dir.string() +
                              "' && timeout 120 apt-get download lua-penlight lua-json lua-inspect lua-argparse lua-moses >/dev/null 2>&1"
                              " && for deb in *.deb; do dpkg-deb -x \"$deb\" unpacked.tmp || exit 1; done && mv unpacked.tmp unpacked";
        if (system(command.c_str()) != 0)
            GTEST_SKIP() << "Debian Lua packages are not available (apt-get download failed)";
    }

    std::vector<fs::path> files = luaFilesUnder(unpacked);
    if (files.empty())
        GTEST_SKIP() << "the Debian Lua packages hold no .lua files";

    expectAllParse(files);
}

} // namespace
