/*
 * Chooses the feature bits for A64 code: those of the running CPU for Host, queried once and
 * cached, otherwise a set fixed by target.
 */
#include "Vorn/CodeGenBackends.h"

#include "Vorn/CodeGen.h"

namespace Vorn
{
namespace CodeGen
{

unsigned BackendA64::features(AssemblyOptions::Target target)
{
    switch (target)
    {
    case AssemblyOptions::Host:
    {
        static const unsigned hostFeatures = getCpuFeaturesA64();
        return hostFeatures;
    }
    case AssemblyOptions::A64:
        return unsigned(A64::Feature_JSCVT);
    default:
        return 0;
    }
}

} // namespace CodeGen
} // namespace Vorn
