// Runs vornc once per case folder under the cases directory and compares what it did with
// what the folder expects; the format is described in tests/cli/README.md.

#include "JsonSyntax.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace
{

// A hung vornc (for instance one blocked on a FIFO) is killed after this long.
constexpr unsigned kTimeoutSeconds = 30;

// Stands for a decimal number with a fraction, as the timing fields print.
constexpr std::string_view kTimePlaceholder = "{{time}}";

// No value means the file could not be opened, while an empty file gives an empty string.
// checkExpectedFiles relies on that difference; the callers that don't care use value_or.
std::optional<std::string> readText(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return std::nullopt;

    std::ostringstream contents;
    // For an empty file this inserts nothing and sets the fail bit on contents, which does not
    // matter because str() still returns an empty string.
    contents << stream.rdbuf();
    return contents.str();
}

// A missing file reads as no lines, which is what makes the files of a case optional. Blank lines
// are kept, so one in 'args' passes an empty argument.
std::vector<std::string> readLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::optional<std::string> text = readText(path);
    if (!text)
        return lines;

    std::istringstream stream(*text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Moves pos past digits, a dot and more digits: in '12.5,0.0' it goes from 0 to 4. After a failure
// pos may have moved part of the way, so the caller has to give up then.
bool consumeTime(std::string_view actual, size_t& pos)
{
    auto digits = [&] {
        size_t start = pos;
        while (pos < actual.size() && isdigit(static_cast<unsigned char>(actual[pos])))
            pos++;
        return pos > start;
    };

    if (!digits() || pos >= actual.size() || actual[pos] != '.')
        return false;
    pos++;
    return digits();
}

// Exact comparison, except that each placeholder in expected matches one time value.
bool matchesExpected(std::string_view expected, std::string_view actual)
{
    size_t pos = 0;

    for (;;)
    {
        // For 'read {{time}}s' against 'read 0.000012s', the literal 'read ' takes pos to 5, the
        // time takes it to 13, and the remaining 's' takes it to 14, the end of actual.
        size_t placeholder = expected.find(kTimePlaceholder);
        std::string_view literal = expected.substr(0, placeholder);

        // pos moves only over characters that were matched, so it stays within actual and substr
        // can't throw. If too little text is left, the piece is shorter than the literal and
        // compares unequal.
        if (actual.substr(pos, literal.size()) != literal)
            return false;
        pos += literal.size();

        if (placeholder == std::string_view::npos)
            return pos == actual.size();

        if (!consumeTime(actual, pos))
            return false;
        expected.remove_prefix(placeholder + kTimePlaceholder.size());
    }
}

void expectOutput(const std::string& what, const std::string& expected, const std::string& actual)
{
    // A non-fatal failure, so the remaining outputs of the case are still compared.
    if (!matchesExpected(expected, actual))
        ADD_FAILURE() << what << " differs\n--- expected\n" << expected << "\n--- actual\n" << actual << "\n---";
}

// Root reads any directory, so a case with unreadable paths runs vornc as this user when the
// tests run as root ("nobody" on Debian).
constexpr uid_t kUnprivilegedId = 65534;

// The child's exit code when it could not give up root.
constexpr int kCannotDropRoot = 125;

// The defaults describe a run that could not be started or waited for. A signal leaves exitCode at
// -1.
struct RunResult
{
    int exitCode = -1;
    int signal = 0;
};

// Where vornc's standard output goes: captured into a file (stdoutTo empty), a device such as
// /dev/full, or nowhere ("closed"). dropRoot runs it as the unprivileged user.
struct RunSettings
{
    std::string stdoutTo;
    bool dropRoot = false;
};

bool giveUpRoot()
{
    // The order matters: changing groups needs root, so the user ID goes last. The chain stops at
    // the first call that fails.
    return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 && setuid(kUnprivilegedId) == 0;
}

RunResult runVornc(
    const std::vector<std::string>& arguments, const fs::path& workDir, const fs::path& outPath, const fs::path& errPath, const RunSettings& settings)
{
    std::vector<std::string> storage = arguments;
    storage.insert(storage.begin(), "vornc");

    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0)
    {
        // From here to fexecve the code runs in the child. It leaves through _exit, so it neither
        // flushes copies of the parent's buffered output nor runs the test program's exit
        // handlers.
        bool closeOut = settings.stdoutTo == "closed";
        int in = open("/dev/null", O_RDONLY);
        int out = closeOut              ? -1
            : settings.stdoutTo.empty() ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                        : open(settings.stdoutTo.c_str(), O_WRONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Opened before giving up root: the unprivileged user may not reach the build directory
        // (a clone in a private temporary folder), but can run the program it is handed.
        int program = open(VORN_VORNC_PATH, O_RDONLY | O_CLOEXEC);
        // The directory is entered while still root: the folder above it belongs to root alone,
        // and the unprivileged user could not pass through it.
        if (in < 0 || (out < 0 && !closeOut) || err < 0 || program < 0 || chdir(workDir.c_str()) != 0)
            _exit(126);

        dup2(in, 0);
        // Descriptor 1 is closed only after the opens above, since open takes the lowest free
        // number and one of those files could otherwise land on standard output.
        if (closeOut)
            close(1);
        else
            dup2(out, 1);
        dup2(err, 2);

        if (settings.dropRoot && !giveUpRoot())
            _exit(kCannotDropRoot);

        // A pending alarm survives exec, so it also limits vornc itself. When it fires, the parent
        // sees a death by SIGALRM in result.signal.
        alarm(kTimeoutSeconds);
        fexecve(program, argv.data(), environ);
        // Reached only when fexecve fails.
        _exit(127);
    }

    RunResult result;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return result;

    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Turns the 0 or -1 of a C call into the kind of error the filesystem functions report. It has to
// wrap the call directly, before something else overwrites errno.
std::error_code errorOf(int result)
{
    return std::error_code(result == 0 ? 0 : errno, std::generic_category());
}

// Setup lines: "symlink TARGET PATH", "fifo PATH", "mkdir PATH", "sparse PATH BYTES",
// "unreadable PATH" (takes away every permission), and "fixture NAME", which copies a source
// shared by several cases from the fixtures folder. unreadable is set when there was such a line.
void applySetup(const fs::path& caseDir, const fs::path& workDir, bool& unreadable)
{
    for (const std::string& line : readLines(caseDir / "setup"))
    {
        // Words are split at white space, so a path with spaces can't be written in a setup line.
        // Lines run in order, so a folder has to be made before something is put into it.
        std::istringstream words(line);
        std::string action, first, second;
        words >> action >> first >> second;

        if (action.empty())
            continue;

        std::error_code error;
        if (action == "symlink")
            fs::create_symlink(first, workDir / second, error);
        else if (action == "fixture")
            fs::copy_file(fs::path(VORN_CLI_FIXTURES_DIR) / first, workDir / first, error);
        else if (action == "mkdir")
            fs::create_directories(workDir / first, error);
        else if (action == "unreadable")
        {
            fs::permissions(workDir / first, fs::perms::none, error);
            unreadable = true;
        }
        else if (action == "fifo")
            error = errorOf(mkfifo((workDir / first).c_str(), 0600));
        else if (action == "sparse")
        {
            // Opening for append creates the file if needed without cutting an existing one.
            // truncate then sets its size, and the added part reads as zeros without being
            // written.
            std::ofstream(workDir / first, std::ios::app).close();
            error = errorOf(truncate((workDir / first).c_str(), std::stoll(second)));
        }
        else
            FAIL() << "unknown setup line: " << line;

        // An ASSERT leaves only this function, so the caller wraps the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_FALSE(error) << line << ": " << error.message();
    }
}

// Makes the unprivileged user own the working directory, so that vornc can write its files there.
void handOver(const fs::path& workDir, uid_t user)
{
    // lchown changes a symbolic link itself. Following it could change the owner of a file outside
    // the working directory.
    ASSERT_EQ(lchown(workDir.c_str(), user, user), 0) << strerror(errno);

    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(workDir))
        ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path() << ": " << strerror(errno);
}

// Compares each file under 'expect' with the one at the same relative path in the working
// directory. Additional files there are not reported; a case names those it forbids in 'absent'.
void checkExpectedFiles(const fs::path& caseDir, const fs::path& workDir)
{
    fs::path expectDir = caseDir / "expect";
    if (!fs::is_directory(expectDir))
        return;

    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(expectDir))
    {
        if (!entry.is_regular_file())
            continue;

        fs::path relative = fs::relative(entry.path(), expectDir);
        SCOPED_TRACE(relative.string());

        std::optional<std::string> actual = readText(workDir / relative);
        if (!actual)
        {
            ADD_FAILURE() << "expected output file was not written";
            continue;
        }

        expectOutput("file " + relative.string(), readText(entry.path()).value_or(""), *actual);

        if (relative.extension() == ".json")
        {
            // A matching text is not enough, because the expected file could itself be malformed.
            EXPECT_TRUE(isValidJson(*actual)) << "not valid JSON";
        }
    }
}

void checkAbsentFiles(const fs::path& caseDir, const fs::path& workDir)
{
    for (const std::string& relative : readLines(caseDir / "absent"))
        EXPECT_FALSE(fs::exists(fs::symlink_status(workDir / relative))) << relative << " should not exist";
}

class TemporaryDirectory
{
public:
    TemporaryDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "vorn-cli-case-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern then holds the real name. On
        // failure path stays empty, which the test asserts on and the destructor checks before
        // removing anything.
        if (mkdtemp(pattern.data()))
            path = pattern;
    }

    ~TemporaryDirectory()
    {
        if (path.empty())
            return;

        // A case may have locked directories; each is opened up before the walk enters it.
        std::error_code ignored;
        // Links are skipped because changing permissions would reach through them to their
        // targets. Errors are dropped, since a destructor must not throw.
        for (fs::recursive_directory_iterator it(path, ignored), end; it != end; it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);

        fs::remove_all(path, ignored);
    }

    fs::path path;
};

std::vector<std::string> findCases()
{
    std::vector<std::string> names;

    std::error_code error;
    // With the error code, a missing directory gives an empty list instead of an exception while
    // the tests are being registered.
    for (const fs::directory_entry& entry : fs::directory_iterator(VORN_CLI_CASES_DIR, error))
        if (entry.is_directory())
            names.push_back(entry.path().filename().string());

    // Directory order is unspecified; sorting keeps the order of the tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

// gtest accepts only letters, digits and underscores in these names, so 'stats-file' becomes
// 'stats_file'. Names must also be unique, so two folders must not differ only in such characters.
std::string testNameFor(const testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

class CommandLineCase : public testing::TestWithParam<std::string>
{
};

} // namespace

TEST_P(CommandLineCase, Run)
{
    fs::path caseDir = fs::path(VORN_CLI_CASES_DIR) / GetParam();

    TemporaryDirectory temp;
    ASSERT_FALSE(temp.path.empty());
    // The working directory is a subfolder so that the captured stdout and stderr files stay out
    // of vornc's current directory.
    fs::path workDir = temp.path / "work";
    fs::create_directory(workDir);

    if (fs::is_directory(caseDir / "files"))
        fs::copy(caseDir / "files", workDir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    bool unreadable = false;
    ASSERT_NO_FATAL_FAILURE(applySetup(caseDir, workDir, unreadable));

    RunSettings settings;
    // For any other user the removed permissions already take effect, so nothing has to be
    // dropped.
    settings.dropRoot = unreadable && geteuid() == 0;
    if (settings.dropRoot)
    {
        ASSERT_NO_FATAL_FAILURE(handOver(workDir, kUnprivilegedId));
    }

    std::vector<std::string> stdoutTo = readLines(caseDir / "stdout-to");
    if (!stdoutTo.empty())
    {
        settings.stdoutTo = stdoutTo[0];
        ASSERT_FALSE(fs::exists(caseDir / "stdout")) << "standard output that goes elsewhere can't be compared";
    }

    RunResult result = runVornc(readLines(caseDir / "args"), workDir, temp.path / "stdout", temp.path / "stderr", settings);
    if (result.exitCode == kCannotDropRoot)
        GTEST_SKIP() << "root reads unreadable directories, and vornc could not be run as user " << kUnprivilegedId;
    // Checked before the exit code and outputs, which say little about a run that was cut short.
    ASSERT_EQ(result.signal, 0) << "vornc was killed by signal " << result.signal;

    std::vector<std::string> exitLines = readLines(caseDir / "exit");
    int expectedExit = exitLines.empty() ? 0 : std::stoi(exitLines[0]);
    EXPECT_EQ(result.exitCode, expectedExit);

    // A missing expectation stands for empty output, so unexpected text fails the case. When
    // standard output goes elsewhere, neither file exists and both sides are empty.
    expectOutput("stdout", readText(caseDir / "stdout").value_or(""), readText(temp.path / "stdout").value_or(""));
    expectOutput("stderr", readText(caseDir / "stderr").value_or(""), readText(temp.path / "stderr").value_or(""));

    checkExpectedFiles(caseDir, workDir);
    checkAbsentFiles(caseDir, workDir);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineCase, testing::ValuesIn(findCases()), testNameFor);
// Lets the program pass when findCases() returns nothing, which gtest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CommandLineCase);

TEST(CommandLineRunner, PlaceholderMatchesOnlyTimes)
{
    EXPECT_TRUE(matchesExpected("read {{time}}s", "read 0.000012s"));
    EXPECT_TRUE(matchesExpected("{{time}},{{time}}", "12.5,0.0"));
    // A time needs digits on both sides of the dot, so neither '12' nor '.5' counts.
    EXPECT_FALSE(matchesExpected("read {{time}}s", "read 12s"));
    EXPECT_FALSE(matchesExpected("read {{time}}s", "read .5s"));
    EXPECT_FALSE(matchesExpected("read {{time}}s", "read 0.5s\n"));
    EXPECT_FALSE(matchesExpected("abc", "abcd"));
    EXPECT_FALSE(matchesExpected("abcd", "abc"));
}

TEST(CommandLineRunner, JsonSyntax)
{
    const char* const valid[] = {
        "{}",
        "[]",
        " {\n    \"a\": [1, -2.5, 3e10, 0.000000],\n    \"b\": {\"c\": \"\\u00e9\\\"\"}\n} ",
        "0",
        "\"x\"",
        "[true, false, null]",
    };
    const char* const invalid[] = {
        "",
        "{",
        "{\"a\": 1,}",
        "[1,]",
        "{\"a\" 1}",
        "{a: 1}",
        "01",
        "1.",
        "-",
        "\"tab\there\"",
        "\"\\x\"",
        "\"\\u12\"",
        "{} {}",
        "[1] x",
        "\"unterminated",
    };

    for (const char* text : valid)
        EXPECT_TRUE(isValidJson(text)) << text;
    for (const char* text : invalid)
        EXPECT_FALSE(isValidJson(text)) << text;
}
