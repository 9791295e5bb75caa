// Runs arm64 code on a real VM state: the code is assembled after the gates and the module helpers,
// placed in memory of the harness's own and entered through the entry gate, either directly or by
// the interpreter, for a prototype the harness gave native code.
#pragma once

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenA64.h"
#include "Vorn/CodeGenShared.h"

#include "lua.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Proto;

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

class NativeHarnessA64
{
public:
    // features: the assembler's feature bits, for code that uses optional instructions
    explicit NativeHarnessA64(unsigned features = 0);
    ~NativeHarnessA64();

    NativeHarnessA64(const NativeHarnessA64&) = delete;
    NativeHarnessA64& operator=(const NativeHarnessA64&) = delete;

    // Compiles and loads source; its main function is left on the stack and returned.
    Proto* load(const std::string& source);

    // Finalizes the code and places it, executable, in memory of the harness. Once only.
    void place();

    // The interpreter enters proto's native code at each listed bytecode pc at the label's code
    // (those not listed must not be entered). After place.
    void attach(Proto* proto, std::vector<std::pair<int, const Label*>> entries);

    // The code address of a label. After place.
    uintptr_t address(const Label& label) const;

    // Enters the code at label through the entry gate, for proto on the thread's current frame;
    // returns x0 as the exit gate left it.
    uint64_t enter(Proto* proto, const Label& label);

    lua_State* L = nullptr;
    AssemblyBuilderA64 build;
    GateLabels gates;
    ModuleHelpers helpers;
    NativeContext context;

    // What each entry through the interpreter returned, in order.
    std::vector<uint64_t> gateResults;

private:
    static int onEnter(lua_State* L, Proto* proto);
    static void onDestroy(lua_State* L, Proto* proto);

    uint8_t* codeStart = nullptr;
    uint8_t* memory = nullptr;
    size_t memorySize = 0;

    std::vector<std::unique_ptr<uint32_t[]>> execData;
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
