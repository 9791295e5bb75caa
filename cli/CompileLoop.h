#pragma once

#include "Options.h"

// Compiles every source file named on the command line with the settings, prints the summary
// lines of the quiet modes and writes the statistics file; returns the exit code.
int compileFiles(int argc, char** argv, const DriverSettings& settings);
