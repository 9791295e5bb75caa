#include "FileUtils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace
{

// Sources are addressed with 32-bit offsets further down the line.
constexpr long long kSourceSizeLimit = 4ll * 1024 * 1024 * 1024;

// Closes a descriptor on every way out of the function that opened it.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : fd(fd)
    {
    }

    ~FileDescriptor()
    {
        if (fd >= 0)
            close(fd);
    }

    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const
    {
        return fd;
    }

private:
    int fd;
};

// Some systems refuse single reads above 2 GiB.
constexpr size_t kReadChunkLimit = size_t(1) << 30;

// Reads exactly size bytes; a file that ends sooner fails.
bool readExactly(int fd, char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t count = read(fd, data, size < kReadChunkLimit ? size : kReadChunkLimit);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;

        data += count;
        size -= size_t(count);
    }

    return true;
}

// A "#!" first line is blanked so the rest of the file keeps its line numbers.
void skipShebangLine(std::string& text)
{
    if (text.size() > 2 && text[0] == '#' && text[1] == '!')
        text.erase(0, text.find('\n'));
}

bool queryFileMode(const std::string& path, mode_t& mode)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return false;

    mode = info.st_mode;
    return true;
}

bool isSeparator(char ch)
{
    return ch == '/' || ch == '\\';
}

bool traverseDirectoryRec(const std::string& path, const std::function<void(const std::string& name)>& callback,
    const std::function<void(const std::string& name)>& unreadable)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir)
    {
        if (fd >= 0)
            close(fd);
        if (unreadable)
            unreadable(path);
        return false;
    }

    for (;;)
    {
        // readdir tells the end of the entries from a failure only through errno
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry)
        {
            if (errno != 0 && unreadable)
                unreadable(path);
            break;
        }

        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;

        std::string fullPath = joinPaths(path, name);

        mode_t mode = 0;
        if (entry->d_type == DT_REG)
            mode = S_IFREG;
        else if (entry->d_type == DT_DIR)
            mode = S_IFDIR;
        else if (entry->d_type == DT_UNKNOWN)
            queryFileMode(fullPath, mode);

        if (S_ISREG(mode))
            callback(fullPath);
        else if (S_ISDIR(mode))
            traverseDirectoryRec(fullPath, callback, unreadable);
    }

    closedir(dir);
    return true;
}

} // namespace

std::vector<std::string> getSourceFiles(int argc, char** argv)
{
    static const std::vector<std::string> kSourceExtensions = {".lua", ".vorn"};

    std::vector<std::string> files;

    for (int i = 1; i < argc; ++i)
    {
        std::string_view argument = argv[i];

        if (argument == "--program-args" || argument == "-a")
            break;

        // Options; a lone "-" is a path
        if (argument.size() > 1 && argument[0] == '-')
            continue;

        std::string path = normalizePath(argument);

        if (isDirectory(path))
        {
            // A directory that can't be read takes its place in the list, where reading it
            // fails like reading any file that can't be opened.
            traverseDirectory(
                path,
                [&](const std::string& name) {
                    if (hasFileExtension(name, kSourceExtensions))
                        files.push_back(name);
                },
                [&](const std::string& directory) { files.push_back(directory); });
        }
        else
        {
            // Named files are taken whatever their extension; reading reports the missing ones
            files.push_back(path);
        }
    }

    return files;
}

// The file is read with plain descriptor calls straight into the result, which costs a few
// system calls per file where buffered streams need about twice as many.
std::optional<std::string> readFile(const std::string& name)
{
    // Opened without blocking so that a FIFO named on the command line can't stall the driver
    // waiting for a writer; only regular files are read.
    FileDescriptor file(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return std::nullopt;

    struct stat info;
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size >= kSourceSizeLimit)
        return std::nullopt;

    std::string result(size_t(info.st_size), '\0');
    if (!readExactly(file.get(), result.data(), result.size()))
        return std::nullopt;

    skipShebangLine(result);
    return result;
}

std::optional<std::string> readStdin()
{
    std::string result;
    char buffer[4096] = {};

    while (fgets(buffer, sizeof(buffer), stdin))
        result.append(buffer);

    if (!feof(stdin))
        return std::nullopt;

    return result;
}

bool traverseDirectory(
    const std::string& path, std::function<void(const std::string& name)> callback, std::function<void(const std::string& name)> unreadable)
{
    return traverseDirectoryRec(path, callback, unreadable);
}

bool isFile(const std::string& path)
{
    mode_t mode = 0;
    return queryFileMode(path, mode) && S_ISREG(mode);
}

bool isDirectory(const std::string& path)
{
    mode_t mode = 0;
    return queryFileMode(path, mode) && S_ISDIR(mode);
}

bool isAbsolutePath(std::string_view path)
{
    return !path.empty() && path[0] == '/';
}

std::optional<std::string> getCurrentWorkingDirectory()
{
    // 260 doubled up to 66560 bytes; beyond that the path is not worth chasing
    constexpr size_t kInitialSize = 260;
    constexpr size_t kSizeBound = 131073;

    for (size_t size = kInitialSize; size <= kSizeBound; size *= 2)
    {
        std::string buffer(size, '\0');

        if (getcwd(buffer.data(), buffer.size()))
        {
            buffer.resize(buffer.find('\0'));
            return buffer;
        }

        if (errno != ERANGE)
            return std::nullopt;
    }

    return std::nullopt;
}

std::vector<std::string_view> splitPath(std::string_view path)
{
    std::vector<std::string_view> pieces;

    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
    {
        if (isSeparator(path[i]))
        {
            pieces.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }

    pieces.push_back(path.substr(start));
    return pieces;
}

std::string normalizePath(std::string_view path)
{
    std::vector<std::string_view> pieces = splitPath(path);
    bool absolute = isAbsolutePath(path);

    std::vector<std::string_view> kept;
    for (size_t i = absolute ? 1 : 0; i < pieces.size(); ++i)
    {
        std::string_view piece = pieces[i];

        if (piece.empty() || piece == ".")
            continue;

        if (piece != "..")
            kept.push_back(piece);
        else if (!kept.empty() && kept.back() != "..")
            kept.pop_back();
        else if (!absolute)
            kept.push_back(piece); // nothing goes above the root of an absolute path
    }

    std::string result;
    if (absolute)
        result = "/";
    else if (kept.empty() || kept.front() != "..")
        result = "./";

    for (size_t i = 0; i < kept.size(); ++i)
    {
        if (i != 0)
            result += '/';
        result += kept[i];
    }

    // "..", "../.." name directories; keep them recognisable as such
    if (result.size() > 1 && result.compare(result.size() - 2, 2, "..") == 0)
        result += '/';

    return result;
}

std::string joinPaths(std::string_view base, std::string_view tail)
{
    std::string result(base);

    if (!result.empty() && !isSeparator(result.back()))
        result += '/';

    result += tail;
    return result;
}

std::optional<std::string> getParentPath(std::string_view path)
{
    if (path.empty() || path == "." || path == "/")
        return std::nullopt;

    size_t separator = path.find_last_of("/\\");

    if (separator == std::string_view::npos)
        return std::string();

    if (separator == 0)
        return std::string("/");

    return std::string(path.substr(0, separator));
}

std::optional<std::string> resolvePath(std::string_view path, std::string_view baseFilePath)
{
    std::optional<std::string> parent = getParentPath(baseFilePath);
    if (!parent)
        return std::nullopt;

    return normalizePath(joinPaths(*parent, path));
}

bool hasFileExtension(std::string_view name, const std::vector<std::string>& extensions)
{
    for (const std::string& extension : extensions)
    {
        if (name.size() >= extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            return true;
    }

    return false;
}
