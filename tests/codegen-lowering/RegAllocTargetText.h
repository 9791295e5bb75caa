// A target that writes its stores and loads as text lines, with the other choice of every policy
// parameter (the ones the x64 allocator takes): registers handed out in a fixed order, values that
// die where they are evicted saved all the same, slots of four bytes by value kind with runs at even
// slots, a held register taken by saving its holder, and register names in the comments.
#pragma once

#include "Vorn/BackendFlags.h"
#include "Vorn/IrRegAllocCore.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace Vorn
{
namespace CodeGen
{

enum class KindText : uint8_t
{
    none,
    i32,
    i64,
    f64,
    v128,
};

struct RegisterText
{
    KindText kind : 3;
    uint8_t index : 5;
};

inline bool operator==(RegisterText lhs, RegisterText rhs)
{
    return lhs.kind == rhs.kind && lhs.index == rhs.index;
}

inline bool operator!=(RegisterText lhs, RegisterText rhs)
{
    return !(lhs == rhs);
}

inline std::string nameText(RegisterText reg)
{
    const char* kinds[] = {"?", "w", "r", "d", "v"};
    return kinds[int(reg.kind)] + std::to_string(reg.index);
}

// The emitted code: one line per store or load.
struct BuildText
{
    std::string text;

    size_t getCodeSize() const
    {
        return text.size();
    }
};

class IrRegAllocText : public IrRegAllocCore<IrRegAllocText, RegisterText, KindText>
{
public:
    // The general registers 0-3 and 6-11; 16 vector registers
    IrRegAllocText(LogBuilder* log, BuildText& build, IrFunction& function, LoweringStats* stats)
        : IrRegAllocCore(log, function, stats, policyText(), 0xFCF, 0xFFFF)
        , build(build)
    {
    }

    BuildText& build;

    static RegisterText noRegister()
    {
        return RegisterText{KindText::none, 0};
    }

    // The register byte of the IR: kind in bits 0-2, index in bits 3-7.
    static RegisterText instReg(const IrInst& inst)
    {
        return RegisterText{KindText(inst.regA64 & 7), uint8_t(inst.regA64 >> 3)};
    }

    static void setInstReg(IrInst& inst, RegisterText reg)
    {
        inst.regA64 = uint8_t(uint8_t(reg.kind) | (reg.index << 3));
    }

private:
    friend class IrRegAllocCore<IrRegAllocText, RegisterText, KindText>;

    static IrRegAllocPolicy policyText()
    {
        IrRegAllocPolicy policy;
        policy.slotCount = FFlag::VornCodegenNoEcbData.value ? 46 : 26 + 128;
        policy.slotBoundary = 26;
        policy.alignSlotRuns = true;
        policy.noSlot = SpillSlotSet::kCapacity;
        policy.dropsValuesDyingHere = false;
        policy.takeSavesHolder = true;
        return policy;
    }

    static bool isGeneral(KindText kind)
    {
        return kind == KindText::i32 || kind == KindText::i64;
    }

    static KindText kindOf(RegisterText reg)
    {
        return reg.kind;
    }

    static uint8_t indexOf(RegisterText reg)
    {
        return reg.index;
    }

    static RegisterText makeRegister(KindText kind, uint8_t index)
    {
        return RegisterText{kind, index};
    }

    RegisterText failedRegister(KindText)
    {
        return noRegister();
    }

    // The first free one of a fixed order
    uint8_t pickFree(const IrRegSet& set)
    {
        static const uint8_t kGeneralOrder[] = {0, 2, 1, 3, 6, 7, 8, 9, 10, 11};
        if (&set == &gpr)
        {
            for (uint8_t reg : kGeneralOrder)
                if (set.free & (1u << reg))
                    return reg;
        }
        return uint8_t(__builtin_ctz(set.free));
    }

    unsigned slotsOf(RegisterText, const IrInst& inst)
    {
        switch (getCmdValueKind(inst.cmd))
        {
        case IrValueKind::Int64:
        case IrValueKind::Pointer:
        case IrValueKind::Double:
            return 2;
        case IrValueKind::Tvalue:
            return 4;
        default:
            return 1;
        }
    }

    // Counted in eight-byte units
    void noteSlotUsed(uint16_t slot, unsigned count)
    {
        unsigned used = (slot + count + 1) / 2;
        if (stats && used > stats->maxSpillSlotsUsed)
            stats->maxSpillSlotsUsed = used;
    }

    void emitSlotStore(RegisterText reg, uint16_t slot, const IrInst&)
    {
        build.text += "store " + nameText(reg) + " slot " + std::to_string(slot) + "\n";
    }

    void emitSlotLoad(RegisterText reg, uint16_t slot, const IrInst&)
    {
        build.text += "load " + nameText(reg) + " slot " + std::to_string(slot) + "\n";
    }

    void emitLazyStore(const ValueRestoreLocation& location, RegisterText reg)
    {
        build.text += "store " + nameText(reg) + " R" + std::to_string(location.op.index) + "\n";
    }

    void emitVmReload(const ValueRestoreLocation& location, RegisterText reg, const IrInst&)
    {
        bool constant = location.op.kind == IrOpKind::VmConst;
        build.text += "load " + nameText(reg) + (constant ? " K" : " R") + std::to_string(location.op.index) +
                      getConversionSuffix(IrCmd(location.conversionCmd)) + "\n";
    }

    static const char* getConversionSuffix(IrCmd conversion)
    {
        return conversion == IrCmd::INT_TO_NUM ? " as int" : conversion == IrCmd::UINT_TO_NUM ? " as uint" : "";
    }

    bool fillsDeadRegisters()
    {
        return false;
    }

    void fillWithJunk(bool, uint32_t) {}

    const char* logName(RegisterText reg)
    {
        name = nameText(reg);
        return name.c_str();
    }

    std::string name;
};

struct RegAllocTargetText
{
    using Alloc = IrRegAllocText;
    using Build = BuildText;
    using Register = RegisterText;
    using Kind = KindText;

    static constexpr Kind kInt = KindText::i32;
    static constexpr Kind kInt64 = KindText::i64;
    static constexpr Kind kDouble = KindText::f64;
    static constexpr Kind kTvalue = KindText::v128;

    static constexpr int kGeneralCount = 10;
    static constexpr int kVectorCount = 16;

    static std::unique_ptr<Alloc> makeAlloc(LogBuilder* log, Build& build, IrFunction& function, LoweringStats* stats)
    {
        return std::make_unique<Alloc>(log, build, function, stats);
    }

    static std::unique_ptr<Build> makeBuild()
    {
        return std::make_unique<Build>();
    }

    static RegisterText noRegister()
    {
        return IrRegAllocText::noRegister();
    }

    static RegisterText instReg(const IrInst& inst)
    {
        return IrRegAllocText::instReg(inst);
    }

    static void setInstReg(IrInst& inst, RegisterText reg)
    {
        IrRegAllocText::setInstReg(inst, reg);
    }

    static std::string name(RegisterText reg)
    {
        return nameText(reg);
    }

    // How the comments name a register with the assembly listed
    static std::string logged(RegisterText reg)
    {
        return " " + nameText(reg);
    }

    // The spill area used, as the allocator counts it
    static unsigned slotsUsed(const IrRegAllocText&, const LoweringStats& stats)
    {
        return stats.maxSpillSlotsUsed;
    }
};

} // namespace CodeGen
} // namespace Vorn
