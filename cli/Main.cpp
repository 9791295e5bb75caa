#include "CompileLoop.h"
#include "Flags.h"
#include "Options.h"
#include "StandardOutput.h"

#include "Vorn/Common.h"

#include <cstdio>

static int assertionHandler(const char* expression, const char* file, int line, const char* function)
{
    (void)function;
    printf("%s(%d): ASSERTION FAILED: %s\n", file, line, expression);
    return 1;
}

int main(int argc, char** argv)
{
    Vorn::assertHandler() = assertionHandler;
    reserveStandardDescriptors();

    // Product flags are on by default in the command-line compiler; "--fflags=" can turn them off
    setVornFlagsDefault();

    DriverSettings settings;
    std::optional<int> exitCode = parseCommandLine(argc, argv, settings);
    if (!exitCode)
        exitCode = compileFiles(argc, argv, settings);

    return finishOutput() ? *exitCode : 1;
}
