// What the assemblers of every target share: the code buffer in the target's code units, branch
// labels and the references still waiting for them, the constant area that ends where the code
// begins, padding, and where the listing goes. A target's assembler derives from AssemblerCore and
// describes itself with an AssemblerTarget.
#pragma once

#include "Vorn/CodeGenShared.h"
#include "Vorn/StringUtils.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// How a reference to a label is completed once the label's location is known: a signed
// displacement of `bits` bits, counted in code units from `origin` units past the reference's
// location, placed at bit `shift` of the little-endian field of code units starting there.
struct FixupKind
{
    uint8_t bits;
    uint8_t shift;
    uint8_t origin;
    // Without it the most negative displacement is refused, so both directions reach equally far.
    bool mostNegative;
};

// A padding instruction: its code units, and its listing line, a format given the length in units.
template<typename CodeUnit>
struct PaddingPiece
{
    const CodeUnit* units;
    const char* line;
};

template<typename CodeUnit>
struct AssemblerTarget
{
    // Code units one instruction may write before its commit makes room for the next.
    uint32_t reserveUnits;
    // Indexed by the kind a label reference names; at most kMaxFixupKinds.
    const FixupKind* fixups;
    // The padding instruction of each length from one unit up, the longest last.
    const PaddingPiece<CodeUnit>* padding;
    uint32_t longestPadding;
};

constexpr uint32_t kMaxFixupKinds = 4;

template<typename CodeUnit>
class AssemblerCore
{
public:
    AssemblerCore(const AssemblerCore&) = delete;
    AssemblerCore& operator=(const AssemblerCore&) = delete;

    // A new label bound here
    Label setLabel();
    void setLabel(Label& label);

    // Resolves the pending label references and moves the constants to the start of data; false when
    // an instruction was refused, a displacement did not fit its field or a referenced label was never
    // bound, and the result must then be dropped.
    bool finalize();

    // In code units
    uint32_t getCodeSize() const;
    unsigned getInstructionCount() const;

    // Listing text: into the log builder when the listing is shared, else into text (at most 255
    // characters per call).
    void logAppend(const char* fmt, ...) VORN_PRINTF_ATTR(2, 3);

    // Placed right before code in the final image
    std::vector<uint8_t> data;
    std::vector<CodeUnit> code;

    std::string text;
    const bool logText = false;

    const unsigned features = 0;

protected:
    AssemblerCore(const AssemblerTarget<CodeUnit>& target, LogBuilder* log, bool wantText, unsigned featureBits);
    ~AssemblerCore();

    // Stores one unit of the instruction being written; commit ends the instruction.
    void write(CodeUnit unit);
    void commit();
    // Grows the buffer until that many units fit after the cursor.
    void makeRoom(size_t units);

    // An instruction the target cannot encode: nothing is placed and the result is refused.
    void reject();

    void giveLabelId(Label& label);
    // The field of a reference to the label starts at location: filled now when the label is bound,
    // at finalize otherwise.
    void referenceLabel(Label& label, uint32_t kind, uint32_t location);

    // Offset in data of a fresh zeroed block, and of a block holding the value.
    size_t allocateData(size_t size, size_t align);
    size_t placeData(const void* value, size_t size, size_t align);
    // Bytes from the block at that offset to the first code byte
    size_t distanceToCode(size_t dataOffset) const;

    // The target's padding instructions filling that many units, each with its listing line.
    void pad(uint32_t units);

    void log(const char* opcode);
    void log(const char* opcode, Label label);
    void logLine(const char* opcode, const std::string& operands);

    CodeUnit* codePos = nullptr;
    CodeUnit* codeEnd = nullptr;

private:
    struct Patch
    {
        uint32_t kind : 2;
        uint32_t label : 30;
        uint32_t location;
    };

    void extend();
    void writeDisplacement(uint32_t location, uint32_t target, const FixupKind& kind);

    const AssemblerTarget<CodeUnit>& targetInfo;

    LogBuilder* logBuilder = nullptr;

    uint32_t nextLabel = 1;
    std::vector<Patch> pendingLabels;
    std::vector<uint32_t> labelLocations;

    unsigned instructionCount = 0;

    bool finalized = false;
    bool overflowed = false;

    size_t dataPos = 0;
};

extern template class AssemblerCore<uint8_t>;
extern template class AssemblerCore<uint32_t>;

} // namespace CodeGen
} // namespace Vorn
