/*
 * Routes failed assertions to an installable handler, or prints them to stderr when there is none.
 */
#include "Vorn/Common.h"

#include <stdio.h>
#include <stdlib.h>

namespace Vorn
{

// Returns a reference so that callers can install a handler by assigning to it.
AssertHandler& assertHandler()
{
    static AssertHandler handler = nullptr;
    return handler;
}

void assertFailed(const char* expression, const char* file, int line, const char* function)
{
    AssertHandler handler = assertHandler();

    if (handler)
    {
        // A handler that returns 0 lets execution continue; any other result aborts.
        if (handler(expression, file, line, function) == 0)
            return;
    }
    else
    {
        fprintf(stderr, "%s(%d): ASSERTION FAILED: %s\n", file, line, expression);
    }

    abort();
}

} // namespace Vorn
