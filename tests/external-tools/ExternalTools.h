// The platform's own tools, run by the tests that check code against them: each check skips when
// its tool is missing.
#pragma once

#include <stddef.h>

#include <optional>
#include <string>

namespace Vorn
{
namespace Test
{

// Whether the shell finds the program.
bool hasTool(const char* name);

// The standard output of a shell command; nothing when it fails.
std::optional<std::string> runCommand(const std::string& command);

// The output of command followed by the path of a temporary file holding the bytes; nothing when
// the file can't be written or the command fails.
std::optional<std::string> runOnFile(const void* bytes, size_t size, const std::string& command);

} // namespace Test
} // namespace Vorn
