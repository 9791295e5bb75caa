// Lowered IR run on a real VM state, as the typed execution tests run it, with arm64 code beside.
#pragma once

#include "NativeHarnessA64.h"

#include "../codegen-a64/LoweringFixtureA64.h"
#include "../codegen-exec/LoweringExec.h"

#include "Vorn/EmitCommonA64.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

using F = LoweringFixtureA64;

using LoweringExecA64 = LoweringExecTest<BackendA64>;

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
