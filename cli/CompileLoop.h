#pragma once

#include "Options.h"

namespace Vorn
{
struct CompileOptions;
}

// Compiles every source file named on the command line with the settings, prints the summary
// lines of the quiet modes and writes the statistics file; returns the exit code.
int compileFiles(int argc, char** argv, const DriverSettings& settings);

// What each file's compilation is given from the command line's settings.
Vorn::CompileOptions getCompileOptions(const GlobalOptions& options);
