// Flags that the backends and the compile driver own but the IR reads. They are defined here,
// once, until their owners' files exist; then the definitions move there.
#include "Vorn/Common.h"

// getNextInstUse: a jump into an exit block that does not store the value back ends an exit-sync
// use.
VORN_FASTFLAGVARIABLE(VornCodegenA64ExitUseCheck)

// Integer constants and the integer library translate to Int64 IR.
VORN_FASTFLAGVARIABLE(VornCodegenInteger3)

// The assemblers write their listing lines into the log builder, between the IR lines, instead of
// their own text.
VORN_FASTFLAGVARIABLE(VornCodegenSharedLog)
