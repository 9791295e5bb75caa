#include "CompileLoop.h"
#include "Flags.h"
#include "Options.h"
#include "StandardOutput.h"

#include "Vorn/Common.h"

#include <cstdio>

// The collector's, the C API's and the auxiliary library's flags live in files nothing else in
// vornc calls yet; setting them here links those files in, and the product defaults below turn
// them on with the rest.
VORN_FASTFLAG(VornUdataMetatablePinned)
VORN_FASTFLAG(VornAutoStack)
VORN_FASTFLAG(VornCloneTableFix)
VORN_FASTFLAG(VornCustomYieldablePcalls)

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
    FFlag::VornUdataMetatablePinned.value = true;
    FFlag::VornAutoStack.value = true;
    FFlag::VornCloneTableFix.value = true;
    FFlag::VornCustomYieldablePcalls.value = true;
    setVornFlagsDefault();

    DriverSettings settings;
    std::optional<int> exitCode = parseCommandLine(argc, argv, settings);
    if (!exitCode)
        exitCode = compileFiles(argc, argv, settings);

    return finishOutput() ? *exitCode : 1;
}
