// X64 code checked against objdump: every instruction line of the listing must be what objdump
// reads at its place. Without objdump the finalization is checked and the test skips, saying why.
#pragma once

#include "../x64-disassembly/DisassemblyX64.h"

#include "Vorn/AssemblyBuilderX64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

inline void expectObjdumpAgrees(AssemblyBuilderX64& build)
{
    ASSERT_TRUE(build.finalize());
    if (!Vorn::Test::hasTool("objdump"))
        GTEST_SKIP() << "objdump is not installed (scripts/install-deps.sh binutils)";

    std::optional<std::vector<Vorn::Test::DecodedInstructionX64>> decoded = Vorn::Test::disassembleX64(build.data, build.code);
    ASSERT_TRUE(decoded.has_value());

    std::vector<std::string> mismatches = Vorn::Test::compareWithDisassemblyX64(build.text, *decoded, build.data.size(), build.code.size());
    for (const std::string& mismatch : mismatches)
        ADD_FAILURE() << mismatch;
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
