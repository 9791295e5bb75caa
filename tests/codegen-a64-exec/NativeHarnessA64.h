// The execution harness on arm64 code.
#pragma once

#include "Vorn/Test/NativeHarness.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenA64.h"
#include "Vorn/CodeGenBackends.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

using NativeHarnessA64 = NativeHarness<BackendA64>;

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
