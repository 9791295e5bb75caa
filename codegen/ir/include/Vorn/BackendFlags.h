// Flags of the code generator read by more than one of its libraries. Flags with one reader are
// defined beside it.
#pragma once

#include "Vorn/Common.h"

VORN_FASTFLAG(VornCodegenA64ExitUseCheck)
VORN_FASTFLAG(VornCodegenInteger3)
VORN_FASTFLAG(VornCodegenSharedLog)
VORN_FASTFLAG(VornCodegenNoEcbData)
VORN_FASTFLAG(VornCodegenFixBufferLenCheck)
VORN_DYNAMIC_FASTFLAG(AddReturnExectargetCheck)
