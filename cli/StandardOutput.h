#pragma once

#include "Vorn/StringUtils.h"

#include <string_view>

// Everything the compile loop prints on standard output goes through here, so that a failed
// write (a full disk, a closed descriptor) is reported once and ends in exit code 1 instead of
// leaving cut-off output behind a success. After a failure further output is dropped: what was
// written is incomplete already.
void writeOutput(std::string_view bytes);
void printOutput(const char* fmt, ...) VORN_PRINTF_ATTR(1, 2);

// Flushes standard output, also what was printed there directly; false when any of it was lost.
bool finishOutput();

// Gives each standard descriptor that is closed at start-up to /dev/null opened read-only: no
// file the driver opens can then take its number (the statistics file would receive the
// listing), and writes to it still fail as they would on the closed descriptor.
void reserveStandardDescriptors();
