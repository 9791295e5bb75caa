#pragma once

#include "ConstantFolding.h"

namespace Vorn
{
namespace Compile
{

// The value of a builtin call whose arguments are all known, or an unknown constant when it must run.
Constant foldBuiltin(AstNameTable& names, int bfid, const Constant* args, size_t count);

// The value of a constant of the math library, such as math.pi.
Constant foldBuiltinMath(AstName index);

// What type and typeof return for a value of the constant's kind.
Constant ctype(const Constant& c);
Constant ctypeof(const Constant& c);

} // namespace Compile
} // namespace Vorn
