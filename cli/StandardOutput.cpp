#include "StandardOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{

bool outputFailed = false;

void reportOutputFailure(int error)
{
    fprintf(stderr, "Error writing standard output: %s\n", strerror(error));
    outputFailed = true;
}

} // namespace

void writeOutput(std::string_view bytes)
{
    if (outputFailed)
        return;

    if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        reportOutputFailure(errno);
}

void printOutput(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = Vorn::vformat(fmt, args);
    va_end(args);

    writeOutput(text);
}

bool finishOutput()
{
    // The error indicator also covers writes made with plain printf, such as the usage text.
    if (!outputFailed && (fflush(stdout) != 0 || ferror(stdout)))
        reportOutputFailure(errno);

    return !outputFailed;
}

void reserveStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
        {
            // open takes the lowest free number, which is fd, as the ones below it are open
            if (open("/dev/null", O_RDONLY) < 0)
                return;
        }
    }
}
