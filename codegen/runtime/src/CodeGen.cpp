#include "Vorn/CodeGen.h"

namespace Vorn
{
namespace CodeGen
{

std::string getAssembly(lua_State* L, int idx, AssemblyOptions options, LoweringStats* stats)
{
    // There is no native code generator yet, so no function is gathered or lowered.
    (void)L;
    (void)idx;
    (void)options;
    (void)stats;
    return std::string();
}

} // namespace CodeGen
} // namespace Vorn
