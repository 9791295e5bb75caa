// Flags read by more than one library of the code generator: defined once, here at its bottom,
// and declared for every reader in Vorn/BackendFlags.h.
#include "Vorn/BackendFlags.h"

// getNextInstUse: a jump into an exit block that does not store the value back ends an exit-sync
// use; the arm64 allocator saves a value dying at a guard whose exit still stores it.
VORN_FASTFLAGVARIABLE(VornCodegenA64ExitUseCheck, true)

// Integer constants and the integer library translate to Int64 IR.
VORN_FASTFLAGVARIABLE(VornCodegenInteger3)

// The assemblers write their listing lines into the log builder, between the IR lines, instead of
// their own text.
VORN_FASTFLAGVARIABLE(VornCodegenSharedLog)

// Every spill slot stays in the native frame; off, the register allocators keep their extra slots
// in the global state's native area, which every native frame of the state shares, so a call out
// of native code may overwrite them.
VORN_FASTFLAGVARIABLE(VornCodegenNoEcbData, true)

// A buffer length check with a constant index needs the whole access inside the buffer.
VORN_FASTFLAGVARIABLE(VornCodegenFixBufferLenCheck)

// A native return checks that the caller still has native code before jumping into it.
VORN_DYNAMIC_FASTFLAGVARIABLE(AddReturnExectargetCheck, false)
