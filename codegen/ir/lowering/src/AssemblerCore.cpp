/*
 * Collects machine code in an array of units that fills upward and constants in a byte area that
 * fills downward from its end. Emitting code calls write for the units of one instruction and then
 * commit, which counts it and makes room for the next. A reference to a bound label is encoded at
 * once, while one to an unbound label is queued until finalize. Failures do not stop emission:
 * they set a shared flag, and finalize returns false if it was ever set.
 */
#include "Vorn/AssemblerCore.h"

#include "Vorn/BackendFlags.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace Vorn
{
namespace CodeGen
{

namespace
{

constexpr size_t kInitialCodeBytes = 4096;
constexpr size_t kInitialDataBytes = 4096;

constexpr uint32_t kLocationUnbound = ~0u;

} // namespace

// With the shared log flag on, only the presence of a log builder decides whether listing text is
// made, and wantText is ignored. The data position starts at the end of its area because constants
// are placed from the top down.
template<typename CodeUnit>
AssemblerCore<CodeUnit>::AssemblerCore(const AssemblerTarget<CodeUnit>& target, LogBuilder* log, bool wantText, unsigned featureBits)
    : data(kInitialDataBytes)
    , code(kInitialCodeBytes / sizeof(CodeUnit))
    , logText(FFlag::VornCodegenSharedLog.value ? log != nullptr : wantText)
    , features(featureBits)
    , codePos(code.data())
    , codeEnd(code.data() + code.size())
    , targetInfo(target)
    , logBuilder(log)
    , dataPos(kInitialDataBytes)
{
}

template<typename CodeUnit>
AssemblerCore<CodeUnit>::~AssemblerCore() = default;

template<typename CodeUnit>
Label AssemblerCore<CodeUnit>::setLabel()
{
    // Bound from the start, so no reference ever waits for it in labelLocations.
    Label label{nextLabel++, getCodeSize()};
    // The entry is never read for this label, but it must exist: ids index labelLocations as id -
    // 1, so skipping one would shift every later label.
    labelLocations.push_back(kLocationUnbound);

    if (logText)
        logAppend(".L%d:\n", label.id);

    return label;
}

// The label may already have an id from an earlier forward reference. Its location goes to two
// places: the label itself serves later references, and the table serves the patches that finalize
// resolves.
template<typename CodeUnit>
void AssemblerCore<CodeUnit>::setLabel(Label& label)
{
    giveLabelId(label);

    label.location = getCodeSize();
    labelLocations[label.id - 1] = label.location;

    if (logText)
        logAppend(".L%d:\n", label.id);
}

template<typename CodeUnit>
bool AssemblerCore<CodeUnit>::finalize()
{
    // Drops the unused tail, so that the array holds exactly the emitted units. The pointers are
    // taken again because they must match the resized array.
    code.resize(getCodeSize());
    codePos = codeEnd = code.data() + code.size();

    for (const Patch& patch : pendingLabels)
    {
        uint32_t location = labelLocations[patch.label - 1];

        // A reference to a label never bound has no displacement to give.
        if (location == kLocationUnbound)
            overflowed = true;
        else
            writeDisplacement(patch.location, location, targetInfo.fixups[patch.kind]);
    }

    // Moves the used constants to the front and cuts off the free space below them. Offsets handed
    // out by placeData do not index the area after this, so distances have to be taken earlier.
    size_t dataSize = data.size() - dataPos;
    memmove(data.data(), data.data() + dataPos, dataSize);
    data.resize(dataSize);

    finalized = true;

    return !overflowed;
}

template<typename CodeUnit>
uint32_t AssemblerCore<CodeUnit>::getCodeSize() const
{
    return uint32_t(codePos - code.data());
}

template<typename CodeUnit>
unsigned AssemblerCore<CodeUnit>::getInstructionCount() const
{
    return instructionCount;
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::logAppend(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);

    if (FFlag::VornCodegenSharedLog.value && logBuilder)
    {
        vformatAppend(logBuilder->text, fmt, args);
    }
    else
    {
        // Without a shared builder the line passes through a fixed buffer, which cuts it at 255
        // characters.
        char buffer[256];
        if (vsnprintf(buffer, sizeof(buffer), fmt, args) > 0)
            text.append(buffer);
    }

    va_end(args);
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::write(CodeUnit unit)
{
    // There is no check for space here. The room comes from the previous commit, so one
    // instruction must not write more than reserveUnits units unless makeRoom is called first.
    VORN_ASSERT(!finalized);
    *codePos++ = unit;
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::commit()
{
    instructionCount++;
    makeRoom(targetInfo.reserveUnits);
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::makeRoom(size_t units)
{
    // One doubling may not be enough for a large request, hence the loop.
    while (size_t(codeEnd - codePos) < units)
        extend();
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::reject()
{
    overflowed = true;
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::giveLabelId(Label& label)
{
    if (label.id != 0)
        return;

    label.id = nextLabel++;
    labelLocations.push_back(kLocationUnbound);
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::referenceLabel(Label& label, uint32_t kind, uint32_t location)
{
    // The location is that of the first unit holding the field, which must already be written with
    // the field's bits zero, since the displacement is ORed in.
    VORN_ASSERT(kind < kMaxFixupKinds);

    if (label.location == kLocationUnbound)
    {
        giveLabelId(label);
        pendingLabels.push_back({kind, label.id, location});
    }
    else
    {
        writeDisplacement(location, label.location, targetInfo.fixups[kind]);
    }
}

template<typename CodeUnit>
size_t AssemblerCore<CodeUnit>::allocateData(size_t size, size_t align)
{
    // Doubling moves the used bytes to the upper half, so every constant keeps its distance to the
    // code; requests larger than the area double it until they fit.
    while (dataPos < size)
    {
        // For example, with 4096 bytes and a constant at 100, the distance to the end is 3996.
        // After doubling the constant sits at 4196 of 8192, again 3996 from the end. Its old
        // offset is stale, though, so only the distance may be kept across allocations.
        size_t oldSize = data.size();
        data.resize(oldSize * 2);
        memcpy(&data[oldSize], &data[0], oldSize);
        memset(&data[0], 0, oldSize);
        dataPos += oldSize;
    }

    // Rounds down, which needs align to be a power of two. From position 4096, 12 bytes aligned to
    // 8 give 4084, rounded to 4080.
    dataPos = (dataPos - size) & ~(align - 1);
    return dataPos;
}

template<typename CodeUnit>
size_t AssemblerCore<CodeUnit>::placeData(const void* value, size_t size, size_t align)
{
    size_t pos = allocateData(size, align);
    memcpy(&data[pos], value, size);
    return pos;
}

template<typename CodeUnit>
size_t AssemblerCore<CodeUnit>::distanceToCode(size_t dataOffset) const
{
    return data.size() - dataOffset;
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::pad(uint32_t units)
{
    // Takes the longest piece as often as it fits, then one for the rest: with a longest piece of
    // 9, 20 units become 9, 9 and 2. Each piece counts as one instruction through commit.
    while (units > 0)
    {
        uint32_t length = units < targetInfo.longestPadding ? units : targetInfo.longestPadding;
        const PaddingPiece<CodeUnit>& piece = targetInfo.padding[length - 1];

        if (logText)
            logAppend(piece.line, length);

        for (uint32_t i = 0; i < length; i++)
            write(piece.units[i]);
        commit();

        units -= length;
    }
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::log(const char* opcode)
{
    logAppend(" %s\n", opcode);
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::log(const char* opcode, Label label)
{
    logAppend(" %-12s.L%d\n", opcode, label.id);
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::logLine(const char* opcode, const std::string& operands)
{
    logAppend(" %-12s%s\n", opcode, operands.c_str());
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::extend()
{
    // The resize may move the array, so the position is saved as a count and both pointers are
    // rebuilt from it.
    size_t count = getCodeSize();
    code.resize(code.size() * 2);
    codePos = code.data() + count;
    codeEnd = code.data() + code.size();
}

template<typename CodeUnit>
void AssemblerCore<CodeUnit>::writeDisplacement(uint32_t location, uint32_t target, const FixupKind& kind)
{
    // The sum is done in 64 bits so that backward distances come out negative instead of wrapping.
    // From location 10 to target 5 with origin 1 it is -6, which an 8-bit field stores as 0xFA.
    int64_t displacement = int64_t(target) - int64_t(location) - kind.origin;
    int64_t half = int64_t(1) << (kind.bits - 1);
    // An 8-bit field takes -128 to 127, or -127 to 127 where the most negative value is not
    // allowed.
    int64_t lowest = kind.mostNegative ? -half : -half + 1;

    // Out of reach: the field stays zero and the result is refused.
    if (displacement < lowest || displacement >= half)
    {
        overflowed = true;
        return;
    }

    constexpr unsigned kUnitBits = 8 * sizeof(CodeUnit);
    uint64_t field = (uint64_t(displacement) & ((uint64_t(1) << kind.bits) - 1)) << kind.shift;
    // Spreads the field over as many units as it reaches, lowest bits first: 32 bits at shift 0
    // fill four bytes, or a single 32-bit unit. ORing keeps the opcode bits beside the field.
    for (unsigned i = 0; i * kUnitBits < unsigned(kind.shift + kind.bits); i++)
        code[location + i] |= CodeUnit(field >> (i * kUnitBits));
}

// The member definitions live in this source file, so another unit type needs its own
// instantiation here to link.
template class AssemblerCore<uint8_t>;
template class AssemblerCore<uint32_t>;

} // namespace CodeGen
} // namespace Vorn
