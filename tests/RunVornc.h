/*
 * Passes the arguments through the shell, reads standard output from a pipe and collects standard
 * error in a temporary file that is removed afterwards.
 */
#pragma once

// The built vornc run as a process, for the tests that check what it prints and exits with. The
// including test defines VORN_VORNC_PATH.

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Vorn::Test
{

struct VorncRun
{
    // Stays -1 when the pipe can't be opened or the shell process doesn't exit normally.
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string shellQuoted(const std::string& text)
{
    std::string result = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

inline VorncRun runVornc(const std::vector<std::string>& args)
{
    namespace fs = std::filesystem;
    const fs::path errors = fs::temp_directory_path() / ("vorn-run-" + std::to_string(getpid()) + ".err");

    std::string command = shellQuoted(VORN_VORNC_PATH);
    for (const std::string& arg : args)
        command += " " + shellQuoted(arg);
    command += " 2>" + shellQuoted(errors.string());

    VorncRun run;

    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;

    char buffer[65536];
    while (size_t size = fread(buffer, 1, sizeof(buffer), pipe))
        run.out.append(buffer, size);

    // pclose waits for the command, so the error file is complete when it's read below.
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::ifstream in(errors, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    fs::remove(errors);

    return run;
}

} // namespace Vorn::Test
