/*
 * Tests the path, file and argument helpers of the command-line tools against a real file system.
 * The path functions are pure text and are checked with tables of inputs, while reading, file
 * kinds and directory walks run in a TempDirectory that builds files, links and a FIFO and deletes
 * them afterwards. Failure is reported as nullopt or false, which the tests keep apart from an
 * empty but valid result. Where the order of a directory walk is up to the file system, results
 * are sorted before they are compared.
 */
#include "FileUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Serves both as path in and path out and as file contents in and out. The plain C strings end at
// the first NUL, so contents with NUL bytes need a std::string with a length, as in
// ReadFileKeepsBinaryBytes.
struct PathCase
{
    const char* input;
    const char* expected;
};

// A scratch directory, removed with everything in it when the test ends.
class TempDirectory
{
public:
    TempDirectory()
    {
        // mkdtemp replaces the six X characters in this buffer, so after the call the string
        // itself is the name of the new directory.
        std::string pattern = (fs::temp_directory_path() / "vorn-fileutils-XXXXXX").string();
        const char* created = mkdtemp(pattern.data());
        EXPECT_NE(created, nullptr);
        root = pattern;
    }

    ~TempDirectory()
    {
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor. remove_all deletes symbolic links themselves and does not follow them.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Creates missing parent directories, replaces the contents of an existing file and returns
    // the full path. The stream is a temporary, so it is flushed and closed before the path is
    // returned.
    std::string write(const std::string& relative, const std::string& contents) const
    {
        // The local variable hides the method of the same name, hence the this->.
        std::string path = this->path(relative);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    std::string path(const std::string& relative) const
    {
        return root + "/" + relative;
    }

    std::string root;
};

} // namespace

TEST(FileUtilsTest, NormalizePath)
{
    // A relative result starts with "./" or "../", and a bare run of parents keeps its final
    // slash. In "a/b/../../.." two of the parents cancel b and a, and the third remains as "../".
    // Above the root there is nothing to climb to, so "/../a" is "/a". Backslashes count as
    // separators, and doubled or trailing ones vanish.
    const PathCase cases[] = {
        {"a/b/../c", "./a/c"},
        {"../x", "../x"},
        {"a/../..", "../"},
        {"../..", "../../"},
        {"..", "../"},
        {"/../a", "/a"},
        {"/..", "/"},
        {"", "./"},
        {".", "./"},
        {"/a/./b/", "/a/b"},
        {"x\\y", "./x/y"},
        {"a//b", "./a/b"},
        {"/", "/"},
        {"a/b/../../..", "../"},
        {"./a/..", "./"},
    };

    for (const PathCase& c : cases)
    {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalizePath(c.input), c.expected);
    }
}

TEST(FileUtilsTest, SplitPathKeepsEmptyPieces)
{
    using Pieces = std::vector<std::string_view>;

    // The number of pieces is the number of separators plus one, so even an empty path gives one
    // empty piece. "a//b\c" has three separators and gives four pieces. The pieces are views,
    // valid as long as the text they point into.
    EXPECT_EQ(splitPath(""), Pieces({""}));
    EXPECT_EQ(splitPath("abc"), Pieces({"abc"}));
    EXPECT_EQ(splitPath("/a"), Pieces({"", "a"}));
    EXPECT_EQ(splitPath("a/"), Pieces({"a", ""}));
    EXPECT_EQ(splitPath("a//b\\c"), Pieces({"a", "", "b", "c"}));
}

TEST(FileUtilsTest, ParentJoinAndResolve)
{
    // An empty parent and no parent differ: "a" lies in the current directory and gives "", while
    // "/", "." and "" have nothing above them and give nullopt.
    EXPECT_EQ(getParentPath("a/b"), "a");
    EXPECT_EQ(getParentPath("/a"), "/");
    EXPECT_EQ(getParentPath("a"), "");
    EXPECT_EQ(getParentPath("a\\b"), "a");
    EXPECT_EQ(getParentPath("/"), std::nullopt);
    EXPECT_EQ(getParentPath("."), std::nullopt);
    EXPECT_EQ(getParentPath(""), std::nullopt);

    // A slash is added only when the base is not empty and does not already end in a separator of
    // either kind.
    EXPECT_EQ(joinPaths("", "tail"), "tail");
    EXPECT_EQ(joinPaths("base", "tail"), "base/tail");
    EXPECT_EQ(joinPaths("base/", "tail"), "base/tail");
    EXPECT_EQ(joinPaths("base\\", "tail"), "base\\tail");

    // The second path names a file, and the first is taken relative to its directory: dir/sub
    // joined with ../c.lua normalises to ./dir/c.lua. With "/" there is no parent to start from,
    // so the result is nullopt.
    EXPECT_EQ(resolvePath("../c.lua", "dir/sub/b.lua"), "./dir/c.lua");
    EXPECT_EQ(resolvePath("c.lua", "/b.lua"), "/c.lua");
    EXPECT_EQ(resolvePath("c.lua", "b.lua"), "./c.lua");
    EXPECT_EQ(resolvePath("c.lua", "/"), std::nullopt);

    EXPECT_TRUE(isAbsolutePath("/a"));
    EXPECT_FALSE(isAbsolutePath("a/b"));
    EXPECT_FALSE(isAbsolutePath("\\a"));
    EXPECT_FALSE(isAbsolutePath(""));
}

TEST(FileUtilsTest, HasFileExtension)
{
    // The match is on the end of the name, with case and the leading dot counted: ".lua" alone
    // matches, "lua" and "a.LUA" do not.
    const std::vector<std::string> extensions = {".lua", ".vorn"};

    EXPECT_TRUE(hasFileExtension("a.lua", extensions));
    EXPECT_TRUE(hasFileExtension("dir.x/b.vorn", extensions));
    EXPECT_TRUE(hasFileExtension(".lua", extensions));
    EXPECT_FALSE(hasFileExtension("a.LUA", extensions));
    EXPECT_FALSE(hasFileExtension("a.lua.txt", extensions));
    EXPECT_FALSE(hasFileExtension("lua", extensions));
    EXPECT_FALSE(hasFileExtension("", extensions));
}

TEST(FileUtilsTest, ReadFileBlanksShebangLineOnly)
{
    TempDirectory temp;

    // The text of a "#!" line goes but its line break stays, so the line numbers of the source do
    // not shift. Without a line break the whole content is dropped, as "#!x" shows, but a file of
    // just the two characters is returned as it is.
    const PathCase cases[] = {
        {"#!/usr/bin/vorn\nprint(1)\n", "\nprint(1)\n"},
        {"#!", "#!"},
        {"#!x", ""},
        {"#\n!", "#\n!"},
        {"print(1)", "print(1)"},
        {"", ""},
    };

    for (const PathCase& c : cases)
    {
        SCOPED_TRACE(c.input);
        std::string path = temp.write("source.lua", c.input);
        EXPECT_EQ(readFile(path), c.expected);
    }
}

TEST(FileUtilsTest, ReadFileKeepsBinaryBytes)
{
    TempDirectory temp;
    // The length of 6 keeps the NUL inside the string. The CR LF pair must come back untranslated.
    std::string contents("a\0b\r\n\xff", 6);

    EXPECT_EQ(readFile(temp.write("binary.lua", contents)), contents);
}

TEST(FileUtilsTest, ReadFileRefusesWhatIsNotARegularFile)
{
    TempDirectory temp;
    std::string target = temp.write("real.lua", "return 1");
    fs::create_directory(temp.path("dir"));
    fs::create_directory_symlink(temp.path("dir"), temp.path("dirlink"));
    fs::create_symlink(target, temp.path("filelink.lua"));
    ASSERT_EQ(mkfifo(temp.path("fifo").c_str(), 0600), 0);

    EXPECT_EQ(readFile(temp.path("missing.lua")), std::nullopt);
    EXPECT_EQ(readFile(temp.path("dir")), std::nullopt);
    EXPECT_EQ(readFile(temp.path("dirlink")), std::nullopt);
    // Without a writer, opening a FIFO for reading would wait forever
    EXPECT_EQ(readFile(temp.path("fifo")), std::nullopt);
    // A link to a regular file is read through
    EXPECT_EQ(readFile(temp.path("filelink.lua")), "return 1");
}

TEST(FileUtilsTest, ReadFileRefusesSourcesOf4GiB)
{
    TempDirectory temp;
    // The file starts empty and is then stretched to 4 * 1024^3 = 4294967296 bytes, one more than
    // a 32-bit unsigned size can hold. The ll suffix makes the product 64 bits wide.
    std::string path = temp.write("huge.lua", "");

    // Sparse, so nothing is written to disk
    ASSERT_EQ(truncate(path.c_str(), 4ll * 1024 * 1024 * 1024), 0);
    EXPECT_EQ(readFile(path), std::nullopt);
}

TEST(FileUtilsTest, FileKindsDoNotFollowLinks)
{
    TempDirectory temp;
    std::string file = temp.write("a.lua", "");
    fs::create_directory(temp.path("dir"));
    fs::create_symlink(file, temp.path("filelink"));
    fs::create_directory_symlink(temp.path("dir"), temp.path("dirlink"));

    // Links count as neither file nor directory here, although readFile follows a link to a
    // regular file. A missing path is false for both, so a false isFile does not mean the path is
    // a directory.
    EXPECT_TRUE(isFile(file));
    EXPECT_FALSE(isDirectory(file));
    EXPECT_TRUE(isDirectory(temp.path("dir")));
    EXPECT_FALSE(isFile(temp.path("dir")));
    EXPECT_FALSE(isFile(temp.path("filelink")));
    EXPECT_FALSE(isDirectory(temp.path("dirlink")));
    EXPECT_FALSE(isFile(temp.path("missing")));
    EXPECT_FALSE(isDirectory(temp.path("missing")));
}

TEST(FileUtilsTest, TraverseDirectoryIsDepthFirstAndSkipsLinks)
{
    // Both links sit inside the walked tree and point outside it, so following either would add a
    // path to the result.
    TempDirectory temp;
    temp.write("tree/a.lua", "");
    temp.write("tree/sub/deeper/b.txt", "");
    temp.write("tree/sub/c.lua", "");
    temp.write("outside/d.lua", "");
    fs::create_directory_symlink(temp.path("outside"), temp.path("tree/linkdir"));
    fs::create_symlink(temp.path("outside/d.lua"), temp.path("tree/link.lua"));

    std::vector<std::string> seen;
    EXPECT_TRUE(traverseDirectory(temp.path("tree"), [&](const std::string& name) { seen.push_back(name); }));

    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, std::vector<std::string>({temp.path("tree/a.lua"), temp.path("tree/sub/c.lua"), temp.path("tree/sub/deeper/b.txt")}));

    // Depth first: the two files below sub/ are met one right after the other
    auto firstInSub = std::find_if(seen.begin(), seen.end(), [&](const std::string& name) { return name.find("/sub/") != std::string::npos; });
    // Makes sure a second element exists before firstInSub[1] is read.
    ASSERT_LE(firstInSub + 2, seen.end());
    EXPECT_NE(firstInSub[1].find("/sub/"), std::string::npos);

    std::vector<std::string> unreadable;
    auto collectUnreadable = [&](const std::string& name) { unreadable.push_back(name); };
    // The missing directory is reported to the second callback by its own path. The call on a
    // plain file passes no such callback, so the list ends with one entry.
    EXPECT_FALSE(traverseDirectory(
        temp.path("missing"), [](const std::string&) {}, collectUnreadable));
    EXPECT_FALSE(traverseDirectory(temp.path("tree/a.lua"), [](const std::string&) {}));
    EXPECT_EQ(unreadable, std::vector<std::string>({temp.path("missing")}));
}

TEST(FileUtilsTest, GetSourceFiles)
{
    TempDirectory temp;
    temp.write("dir/a.lua", "");
    temp.write("dir/b.vorn", "");
    temp.write("dir/c.txt", "");
    temp.write("dir/sub/d.lua", "");
    // The same text file that the walk of dir leaves out for its extension is named directly here,
    // and then it is accepted.
    std::string direct = temp.write("dir/c.txt", "");
    // Normalised first so that the paths built from it match the form of the results.
    std::string dir = normalizePath(temp.path("dir"));

    // Of these, the program name and the options are skipped, and "--program-args" ends the list,
    // so after.lua is not seen. That leaves three files from the walk, "-", the text file and
    // missing.lua, six in all; a missing file is still passed on.
    std::vector<std::string> arguments = {"vornc", "-O2", "--record-stats=file", dir, "-", direct, "missing.lua", "--program-args", "after.lua"};
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so the vector must not change while argv is
    // in use.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());

    std::vector<std::string> files = getSourceFiles(int(argv.size()), argv.data());

    // The walk follows the directory's own order; only membership of that part is fixed
    ASSERT_EQ(files.size(), 6u);
    std::vector<std::string> walked(files.begin(), files.begin() + 3);
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, std::vector<std::string>({dir + "/a.lua", dir + "/b.vorn", dir + "/sub/d.lua"}));

    EXPECT_EQ(files[3], "./-");
    EXPECT_EQ(files[4], normalizePath(direct));
    EXPECT_EQ(files[5], "./missing.lua");
}

TEST(FileUtilsTest, GetSourceFilesStopsAtProgramArgumentsMarker)
{
    std::vector<std::string> arguments = {"vornc", "first.lua", "-a", "second.lua"};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());

    EXPECT_EQ(getSourceFiles(int(argv.size()), argv.data()), std::vector<std::string>({"./first.lua"}));
}

TEST(FileUtilsTest, CurrentWorkingDirectory)
{
    std::optional<std::string> cwd = getCurrentWorkingDirectory();

    ASSERT_TRUE(cwd);
    EXPECT_TRUE(isAbsolutePath(*cwd));
    // Compares the directories themselves and not their spelling, so a path through a symbolic
    // link still passes.
    EXPECT_TRUE(fs::equivalent(*cwd, fs::current_path()));
}

TEST(FileUtilsTest, ReadStdinJoinsEveryPiece)
{
    TempDirectory temp;
    // Longer than one read buffer, and without a final line break
    std::string contents = "first line\n" + std::string(10000, 'x') + "\nlast";
    std::string path = temp.write("input.txt", contents);

    // Redirects standard input for the whole process and does not put it back, so a later test
    // that reads stdin has to open its own.
    ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
    EXPECT_EQ(readStdin(), contents);
}
