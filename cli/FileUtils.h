#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Source-file discovery, reading and path manipulation. Paths are byte strings; both '/' and '\\'
// separate pieces, but only a leading '/' makes a path absolute.

// The files named by the non-option arguments; directories contribute their .lua and .vorn files.
std::vector<std::string> getSourceFiles(int argc, char** argv);

// The text of a regular file below 4 GiB, with a leading "#!" line blanked (its line break kept).
std::optional<std::string> readFile(const std::string& name);
std::optional<std::string> readStdin();

// Depth-first walk passing every regular file to callback; symbolic links are not followed.
// Each directory that can't be opened or listed, path itself included, goes to unreadable.
// Returns false when path can't be opened as a directory.
bool traverseDirectory(const std::string& path, std::function<void(const std::string& name)> callback,
    std::function<void(const std::string& name)> unreadable = nullptr);

// Neither follows a symbolic link.
bool isFile(const std::string& path);
bool isDirectory(const std::string& path);

bool isAbsolutePath(std::string_view path);
std::optional<std::string> getCurrentWorkingDirectory();

std::vector<std::string_view> splitPath(std::string_view path);
std::string normalizePath(std::string_view path);
std::string joinPaths(std::string_view base, std::string_view tail);
std::optional<std::string> getParentPath(std::string_view path);
std::optional<std::string> resolvePath(std::string_view path, std::string_view baseFilePath);

bool hasFileExtension(std::string_view name, const std::vector<std::string>& extensions);
