/*
 * Runs shell commands and captures their output, if need be on bytes saved to a temporary file.
 * Failures come back as an empty optional, so callers need no error handling of their own.
 */
#include "ExternalTools.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace Vorn
{
namespace Test
{

bool hasTool(const char* name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

std::optional<std::string> runCommand(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;

    std::string out;
    char buffer[4096];
    size_t read;
    while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, read);

    // A nonzero exit status discards the output already read.
    if (pclose(pipe) != 0)
        return std::nullopt;
    return out;
}

std::optional<std::string> runOnFile(const void* bytes, size_t size, const std::string& command)
{
    char path[] = "/tmp/vorn-tool-XXXXXX";
    // mkstemp fills in the X characters in place, so path must be a writable array.
    int fd = mkstemp(path);
    if (fd < 0)
        return std::nullopt;
    bool written = write(fd, bytes, size) == ssize_t(size);
    close(fd);

    std::optional<std::string> out;
    // The path is appended without a separator, so command has to end with a space.
    if (written)
        out = runCommand(command + path);
    unlink(path);
    return out;
}

} // namespace Test
} // namespace Vorn
