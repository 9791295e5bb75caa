// Lowered code checked against the aarch64 objdump: every instruction of the listing must be the
// word objdump reads at its place. Without objdump the finalization is checked and the test skips,
// saying why.
#pragma once

#include "../a64-disassembly/DisassemblyA64.h"

#include "Vorn/AssemblyBuilderA64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// The module helpers the code branched to are bound after it.
inline void expectObjdumpAgrees(AssemblyBuilderA64& build, ModuleHelpers& helpers)
{
    for (Label* label : {&helpers.exitContinueVm, &helpers.exitNoContinueVm, &helpers.exitContinueVmClearNativeFlag, &helpers.updatePcAndContinueInVm,
             &helpers.return_, &helpers.interrupt, &helpers.continueCall})
        build.setLabel(*label);
    ASSERT_TRUE(build.finalize());
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    std::vector<std::string> listing = Vorn::Test::listingInstructionsA64(build.text);
    std::optional<std::vector<Vorn::Test::DisassembledWord>> words = Vorn::Test::disassembleA64(build.code);
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(listing.size(), words->size());
    for (size_t i = 0; i < listing.size(); i++)
        EXPECT_EQ(Vorn::Test::normaliseDisassemblyA64((*words)[i].text), listing[i]) << "word " << i;
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
