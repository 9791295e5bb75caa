/*
 * Runs test-built arm64 code inside a real Lua state. The constructor emits the entry and exit
 * gates and the helpers, so a test's own code follows them in the same build. Then place finalizes
 * that build, copies it into executable memory and fills in the gate addresses, which attach,
 * address and enter all depend on. Code is entered at a label through enter, or from the VM
 * through onEnter, which looks up the target in the offsets attach left on the function.
 */
#include "NativeHarnessA64.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Compiler.h"
#include "Vorn/NativeFunctions.h"

#include "lualib.h"
#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

using GateEntry = uint64_t (*)(lua_State* L, Proto* proto, uintptr_t target, NativeContext* context);

NativeHarnessA64::NativeHarnessA64(unsigned features)
    : L(luaL_newstate())
    , build(nullptr, false, features)
{
    luaL_openlibs(L);
    initFunctions(context);

    gates = assembleGates(build);
    assembleHelpers(nullptr, build, helpers);

    // The callbacks get back to the harness through this raw pointer, so the object must not move
    // while the state lives.
    lua_ExecutionCallbacks& ecb = L->global->ecb;
    ecb.context = this;
    ecb.enter = onEnter;
    ecb.destroy = onDestroy;
}

NativeHarnessA64::~NativeHarnessA64()
{
    lua_close(L);
    if (memory)
        munmap(memory, memorySize);
}

Proto* NativeHarnessA64::load(const std::string& source)
{
    std::string blob = compile(source);
    EXPECT_EQ(vorn_load(L, "=test", blob.data(), blob.size(), 0), 0) << blob;
    return clvalue(L->top - 1)->l.p;
}

void NativeHarnessA64::place()
{
    ASSERT_TRUE(build.finalize());

    size_t dataSize = build.data.size();
    size_t codeSize = build.code.size() * sizeof(uint32_t);
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 8192.
    memorySize = (dataSize + codeSize + page - 1) / page * page;

    void* mapped = mmap(nullptr, memorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    memory = static_cast<uint8_t*>(mapped);

    // The constants sit right before the code, where its adr instructions expect them
    memcpy(memory, build.data.data(), dataSize);
    codeStart = memory + dataSize;
    memcpy(codeStart, build.code.data(), codeSize);

    ASSERT_EQ(mprotect(memory, memorySize, PROT_READ | PROT_EXEC), 0);
    // On arm64 the instruction cache need not see fresh data writes, so without this flush stale
    // instructions could run.
    __builtin___clear_cache(reinterpret_cast<char*>(codeStart), reinterpret_cast<char*>(codeStart + codeSize));

    context.gateEntry = codeStart + 4 * gates.start.location;
    context.gateExit = codeStart + 4 * gates.exit.location;
}

void NativeHarnessA64::attach(Proto* proto, std::vector<std::pair<int, const Label*>> entries)
{
    ASSERT_TRUE(codeStart);

    // The array starts zeroed. A label at word 10 is stored as byte offset 40, which onEnter adds
    // to exectarget.
    std::unique_ptr<uint32_t[]> offsets(new uint32_t[proto->sizecode]());
    for (auto& [pc, label] : entries)
    {
        ASSERT_LT(pc, proto->sizecode);
        offsets[pc] = 4 * label->location;
    }

    proto->execdata = offsets.get();
    proto->exectarget = uintptr_t(codeStart);
    proto->codeentry = &kCodeEntryInsn;
    // Moving the unique_ptr leaves the heap array in place, so the execdata pointer set above
    // stays valid.
    execData.push_back(std::move(offsets));
}

uintptr_t NativeHarnessA64::address(const Label& label) const
{
    return uintptr_t(codeStart + 4 * label.location);
}

uint64_t NativeHarnessA64::enter(Proto* proto, const Label& label)
{
    auto entry = reinterpret_cast<GateEntry>(context.gateEntry);
    return entry(L, proto, address(label), &context);
}

int NativeHarnessA64::onEnter(lua_State* L, Proto* proto)
{
    auto* harness = static_cast<NativeHarnessA64*>(L->global->ecb.context);
    const uint32_t* offsets = static_cast<const uint32_t*>(proto->execdata);
    uintptr_t target = proto->exectarget + offsets[L->ci->savedpc - proto->code];

    auto entry = reinterpret_cast<GateEntry>(harness->context.gateEntry);
    uint64_t result = entry(L, proto, target, &harness->context);
    harness->gateResults.push_back(result);
    return int(result);
}

void NativeHarnessA64::onDestroy(lua_State*, Proto* proto)
{
    // The offsets belong to the harness
    proto->execdata = nullptr;
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
