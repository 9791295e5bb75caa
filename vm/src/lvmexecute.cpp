// The interpreter arrives with its own issue. Until then no Lua closure can be made (there
// is no loader), so no Lua frame is ever pushed and nothing reaches this function.
#include "ldo.h"

#include "Vorn/Common.h"

// Read by the slow paths too; the interpreter's handlers of class objects come with it.
VORN_FASTFLAGVARIABLE(DebugVornUserDefinedClassesRuntime)

void vorn_execute(lua_State* L)
{
    VORN_ASSERT(!"a Lua frame without an interpreter");
    (void)L;
}
