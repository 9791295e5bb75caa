#include "Vorn/Common.h"

// Switches read by builtin recognition.
VORN_FASTFLAGVARIABLE(VornIntegerFastcalls)
VORN_FASTFLAGVARIABLE(VornIntegerBufferFastcalls)
