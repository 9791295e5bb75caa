#pragma once

// Real Lua 5.1 programs for the corpus tests: the project's own sources, and the Lua files of a
// few Debian packages, fetched on first use into the working directory (the build tree) with
// apt-get download and unpacked there, never installed.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Vorn::LuaCorpus
{

namespace fs = std::filesystem;

inline std::vector<fs::path> luaFilesUnder(const fs::path& root)
{
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".lua")
            files.push_back(entry.path());
    return files;
}

inline std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline fs::path ownCorpus()
{
    return fs::path(VORN_TESTS_DIR) / "syntax" / "corpus";
}

// The last line a failed fetch wrote, which names the cause (no network, no apt, unknown package).
inline std::string lastLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();

    return text.substr(text.find_last_of('\n') + 1);
}

// The directory the packages are unpacked in, or nothing when they can't be fetched (offline, or no apt);
// then `failure`, when given, says why.
inline std::optional<fs::path> debianPackages(std::string* failure = nullptr)
{
    const fs::path dir = fs::current_path() / "debian-lua-corpus";
    const fs::path unpacked = dir / "unpacked";

    if (fs::exists(unpacked))
        return unpacked;

    // Each process fetches into a directory of its own and renames the result into place, so
    // corpus tests running at the same time never see each other's half-written files.
    const fs::path log = fs::temp_directory_path() / ("vorn-corpus-fetch-" + std::to_string(getpid()) + ".log");
    std::string command = "mkdir -p '" + dir.string() + "' && work=$(mktemp -d '" + dir.string() + "/fetch.XXXXXX') && (cd \"$work\"" +
        " && apt-get download lua-penlight lua-json lua-inspect lua-argparse lua-moses >/dev/null" +
        " && for deb in *.deb; do dpkg-deb -x \"$deb\" unpacked || exit 1; done" + " && mv -T unpacked '" + unpacked.string() +
        "' 2>/dev/null); rm -rf \"$work\"; test -d '" + unpacked.string() + "'";
    int status = system(("(" + command + ") 2>'" + log.string() + "'").c_str());

    std::string errors = readWhole(log);
    fs::remove(log);

    if (status == 0)
        return unpacked;

    if (failure)
        *failure = errors.empty() ? "the fetch failed without a message" : lastLine(errors);

    return std::nullopt;
}

// The packages' .lua files, or nothing with `skipReason` saying why the tests using them skip.
inline std::optional<std::vector<fs::path>> debianLuaFiles(std::string& skipReason)
{
    std::string failure;
    std::optional<fs::path> unpacked = debianPackages(&failure);
    if (!unpacked)
    {
        skipReason = "Debian Lua packages could not be fetched: " + failure;
        return std::nullopt;
    }

    std::vector<fs::path> files = luaFilesUnder(*unpacked);
    if (files.empty())
    {
        skipReason = "the Debian Lua packages hold no .lua files";
        return std::nullopt;
    }

    return files;
}

} // namespace Vorn::LuaCorpus
