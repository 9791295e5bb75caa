#if defined(__linux__)

#include "ExecutableMemory.h"

#include "Vorn/CodeAllocator.h"

#include <dlfcn.h>

namespace Vorn
{
namespace CodeGen
{

// The unwinder's registration walks the records from the pointer it is given to their zero
// terminator, so one call covers a whole block.
using FrameRegistration = void (*)(const void* records);

static FrameRegistration findFrameRegistration(const char* name)
{
    return reinterpret_cast<FrameRegistration>(dlsym(RTLD_DEFAULT, name));
}

static FrameRegistration registerFrameEntry()
{
    static const FrameRegistration entry = findFrameRegistration("__register_frame");
    return entry;
}

static FrameRegistration deregisterFrameEntry()
{
    static const FrameRegistration entry = findFrameRegistration("__deregister_frame");
    return entry;
}

bool canRegisterFrames()
{
    return registerFrameEntry() != nullptr;
}

bool registerFrames(uint8_t* records)
{
    FrameRegistration entry = registerFrameEntry();
    if (!entry)
        return false;

    entry(records);
    return true;
}

void deregisterFrames(uint8_t* records)
{
    if (FrameRegistration entry = deregisterFrameEntry())
        entry(records);
}

bool isUnwindSupported()
{
    return canRegisterFrames();
}

} // namespace CodeGen
} // namespace Vorn

#endif
