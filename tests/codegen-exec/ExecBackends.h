// The backends whose code this build runs, for the typed execution tests: one type per backend of
// the processor the tests run on (arm64 on an arm64 host or under the cross build's emulator).
#pragma once

#include "Vorn/CodeGenBackends.h"

#include <gtest/gtest.h>

namespace Vorn
{
namespace CodeGen
{

#if defined(__aarch64__)
using ExecBackends = testing::Types<BackendA64>;
#endif

} // namespace CodeGen
} // namespace Vorn
