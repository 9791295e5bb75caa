#include "Vorn/Common.h"

// Limits and switches read by the compiler.
VORN_FASTINTVARIABLE(VornCompileLoopUnrollThreshold, 25)
VORN_FASTINTVARIABLE(VornCompileLoopUnrollThresholdMaxBoost, 300)
VORN_FASTINTVARIABLE(VornCompileInlineThreshold, 25)
VORN_FASTINTVARIABLE(VornCompileInlineThresholdMaxBoost, 300)
VORN_FASTINTVARIABLE(VornCompileInlineDepth, 5)
VORN_FASTFLAGVARIABLE(VornCompileStringInterpTargetTop)
VORN_FASTFLAGVARIABLE(VornEmitCallFeedback)
