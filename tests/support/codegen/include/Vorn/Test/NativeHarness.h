// Runs native code of one backend on a real VM state: the code is assembled after the gates and
// the module helpers, placed with its data right before it in memory of the harness's own, and
// entered through the entry gate, either directly or by the interpreter for a prototype the harness
// gave native code. Backend is the driver's traits type of a target this machine runs.
#pragma once

#include "Vorn/Test/ExecutableCode.h"

#include "Vorn/Bytecode.h"
#include "Vorn/CodeGenBackends.h"
#include "Vorn/CodeGenLowering.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/Compiler.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/NativeFunctions.h"

#include "lobject.h"
#include "lstate.h"
#include "lua.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

template<typename Backend>
class NativeHarness
{
public:
    using Assembler = typename Backend::Assembler;
    using GateEntry = uint64_t (*)(lua_State* L, Proto* proto, uintptr_t target, NativeContext* context);

    // features: the assembler's feature bits, for code that uses optional instructions
    explicit NativeHarness(unsigned features = 0)
        : L(luaL_newstate())
        , build(Backend::makeRunnableAssembler(features))
    {
        luaL_openlibs(L);
        initFunctions(context);

        gates = Backend::assembleGates(build);
        Backend::assembleHelpers(nullptr, build, helpers);

        lua_ExecutionCallbacks& ecb = L->global->ecb;
        ecb.context = this;
        ecb.enter = onEnter;
        ecb.destroy = onDestroy;
    }

    ~NativeHarness()
    {
        lua_close(L);
    }

    NativeHarness(const NativeHarness&) = delete;
    NativeHarness& operator=(const NativeHarness&) = delete;

    // Compiles and loads source; its main function is left on the stack and returned.
    Proto* load(const std::string& source)
    {
        std::string blob = compile(source);
        EXPECT_EQ(vorn_load(L, "=test", blob.data(), blob.size(), 0), 0) << blob;
        return clvalue(L->top - 1)->l.p;
    }

    // Lowers proto's IR through the per-function pipeline, as native compilation does; place
    // attaches it at its entry, every bytecode instruction entered at its own code.
    bool lower(Proto* proto)
    {
        HostIrHooks hooks;
        IrBuilder ir(hooks);
        ir.buildFunctionIr(proto);

        CodeGenCompilationResult result = CodeGenCompilationResult::Success;
        if (!lowerFunction<Backend>(ir, nullptr, build, helpers, proto, AssemblyOptions{}, nullptr, result))
            return false;

        const IrFunction& function = ir.function;
        Lowered lowered{proto, function.entryLocation, std::vector<uint32_t>(size_t(proto->sizecode))};
        for (size_t pc = 1; pc < lowered.offsets.size(); pc++)
        {
            uint32_t location = pc < function.bcMapping.size() ? function.bcMapping[pc].asmOffset : kNoIndex;
            lowered.offsets[pc] = (location == kNoIndex ? function.endLocation : location) - function.entryLocation;
        }
        lowerings.push_back(std::move(lowered));
        return true;
    }

    // Finalizes the code and places it, executable, in memory of the harness, then attaches what
    // lower lowered. Once only.
    void place()
    {
        ASSERT_TRUE(build.finalize());

        image = std::make_unique<Test::ExecutableCode>(build.data, build.code.data(), build.code.size() * Backend::kCodeUnitBytes);
        ASSERT_TRUE(image->placed());
        codeStart = image->at<uint8_t*>(0);

        context.gateEntry = codeStart + Backend::kCodeUnitBytes * gates.start.location;
        context.gateExit = codeStart + Backend::kCodeUnitBytes * gates.exit.location;

        for (const Lowered& lowered : lowerings)
            attachAt(lowered.proto, uintptr_t(codeStart + lowered.entry), lowered.offsets);
    }

    // The interpreter enters proto's native code at entry for its first instruction and at the
    // labels of resumes for the bytecode pcs listed (others must not be entered); a native call of
    // proto starts at entry as well. After place.
    void attach(Proto* proto, const Label& entry, const std::vector<std::pair<int, const Label*>>& resumes = {})
    {
        std::vector<uint32_t> offsets(size_t(proto->sizecode));
        for (auto& [pc, label] : resumes)
        {
            ASSERT_LT(pc, proto->sizecode);
            ASSERT_GE(label->location, entry.location);
            offsets[pc] = Backend::kCodeUnitBytes * (label->location - entry.location);
        }
        attachAt(proto, address(entry), offsets);
    }

    // The code address of a label. After place.
    uintptr_t address(const Label& label) const
    {
        return uintptr_t(codeStart + Backend::kCodeUnitBytes * label.location);
    }

    // Enters the code at label through the entry gate, for proto on the thread's current frame;
    // returns what the exit gate left in the result register.
    uint64_t enter(Proto* proto, const Label& label)
    {
        auto entry = reinterpret_cast<GateEntry>(context.gateEntry);
        return entry(L, proto, address(label), &context);
    }

    lua_State* L = nullptr;
    Assembler build;
    typename Backend::Gates gates;
    ModuleHelpers helpers;
    NativeContext context;

    // What each entry through the interpreter returned, in order.
    std::vector<uint64_t> gateResults;

private:
    struct Lowered
    {
        Proto* proto;
        uint32_t entry;
        std::vector<uint32_t> offsets;
    };

    void attachAt(Proto* proto, uintptr_t entry, const std::vector<uint32_t>& offsets)
    {
        ASSERT_TRUE(codeStart);
        std::unique_ptr<uint32_t[]> words(new uint32_t[offsets.size()]());
        std::copy(offsets.begin(), offsets.end(), words.get());

        proto->execdata = words.get();
        proto->exectarget = entry;
        proto->codeentry = &kCodeEntryInsn;
        execData.push_back(std::move(words));
    }

    static int onEnter(lua_State* L, Proto* proto)
    {
        auto* harness = static_cast<NativeHarness*>(L->global->ecb.context);
        const uint32_t* offsets = static_cast<const uint32_t*>(proto->execdata);
        uintptr_t target = proto->exectarget + offsets[L->ci->savedpc - proto->code];

        auto entry = reinterpret_cast<GateEntry>(harness->context.gateEntry);
        uint64_t result = entry(L, proto, target, &harness->context);
        harness->gateResults.push_back(result);
        return int(result);
    }

    static void onDestroy(lua_State*, Proto* proto)
    {
        // The offsets belong to the harness
        proto->execdata = nullptr;
    }

    std::unique_ptr<Test::ExecutableCode> image;
    uint8_t* codeStart = nullptr;

    std::vector<Lowered> lowerings;
    std::vector<std::unique_ptr<uint32_t[]>> execData;
};

} // namespace CodeGen
} // namespace Vorn
