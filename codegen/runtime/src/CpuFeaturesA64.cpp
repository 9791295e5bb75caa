/*
 * Asks the operating system which optional arm64 features the CPU has and returns them as a bit
 * mask.
 */
#include "Vorn/CodeGen.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#define VORN_QUERY_SYSCTL 1
#elif defined(__linux__) && defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define VORN_QUERY_HWCAP 1
#endif

namespace Vorn
{
namespace CodeGen
{

#if defined(VORN_QUERY_SYSCTL) || defined(VORN_QUERY_HWCAP)
// BackendA64::features returns these bits in the same mask as A64::Feature_JSCVT, so their values
// must agree with that enumeration.
static constexpr unsigned kFeatureJscvt = 1u << 0;
static constexpr unsigned kFeatureAdvSimd = 1u << 1;
#endif

#if defined(VORN_QUERY_SYSCTL)
static bool hasSysctlFeature(const char* name)
{
    int value = 0;
    size_t size = sizeof(value);
    // A system that doesn't know the name makes the call fail, which counts as the feature being
    // absent.
    return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value == 1;
}
#endif

unsigned getCpuFeaturesA64()
{
    unsigned result = 0;

#if defined(VORN_QUERY_SYSCTL)
    if (hasSysctlFeature("hw.optional.arm.FEAT_JSCVT"))
        result |= kFeatureJscvt;
    if (hasSysctlFeature("hw.optional.arm.AdvSIMD"))
        result |= kFeatureAdvSimd;
#elif defined(VORN_QUERY_HWCAP)
    // getauxval gives 0 for a missing entry, which leaves the mask empty.
    unsigned long hwcap = getauxval(AT_HWCAP);
    if (hwcap & HWCAP_JSCVT)
        result |= kFeatureJscvt;
    if (hwcap & HWCAP_ASIMD)
        result |= kFeatureAdvSimd;
#endif
    // Elsewhere the host is treated as arm64 without optional features.

    return result;
}

} // namespace CodeGen
} // namespace Vorn
