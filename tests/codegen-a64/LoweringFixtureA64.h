// Hand-made IR lowered to arm64 by the compile driver's own block walk, the blocks in index order.
#pragma once

#include "Vorn/Test/LoweringFixture.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenBackends.h"
#include "Vorn/IrLoweringA64.h"

#include <functional>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

using LoweringFixtureA64 = LoweringFixture<BackendA64>;

// The IR of the listing tables, which the dispatch test lowers again together with the corpus
inline std::vector<std::function<void(LoweringFixtureA64&)>>& listingFixtures()
{
    static std::vector<std::function<void(LoweringFixtureA64&)>> fixtures;
    return fixtures;
}

template<typename Cases>
bool registerListingFixtures(const Cases& cases)
{
    for (const auto& c : cases)
        listingFixtures().push_back(c.ir);
    return true;
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
