// The text listings of every blob: the full listing, the remarks over the source, the type
// summary and each instruction's annotation, with every dump flag on; the blob itself must
// not change with them.

#include "CompileSupport.h"

#include <cstddef>
#include <cstdint>

using namespace Vorn;

namespace
{

constexpr uint32_t kEveryDumpFlag = BytecodeBuilder::DumpCode | BytecodeBuilder::DumpLines | BytecodeBuilder::DumpSource |
    BytecodeBuilder::DumpLocals | BytecodeBuilder::DumpRemarks | BytecodeBuilder::DumpTypes | BytecodeBuilder::DumpConstants;

void annotateEveryInstruction(const BytecodeBuilder& bytecode, const BlobReader::Blob& blob)
{
    std::string text;
    for (uint32_t fid = 0; fid < blob.functions.size(); ++fid)
    {
        const BlobWords& code = blob.functions[fid].code;
        for (uint32_t pc = 0; pc < code.size(); pc += getOpLength(VornOpcode(INSN_OP(code[pc]))))
            bytecode.annotateInstruction(text, fid, pc);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::initialiseCompileTarget();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string source = Fuzz::toSource(data, size);

    if (!Fuzz::ParsedSource(source).parsed())
        return -1;

    for (int optimization = 0; optimization <= 2; ++optimization)
    {
        BytecodeBuilder bytecode;
        bytecode.setDumpFlags(kEveryDumpFlag);
        bytecode.setDumpSource(source);

        Fuzz::Levels levels{optimization, 2, 1, 2};
        if (!Fuzz::compileInto(bytecode, source, levels))
            continue;

        BlobReader::Blob blob = Fuzz::readBlob(bytecode);

        // Listings are kept beside the blob and change nothing in it; a second compilation of
        // the same source gives the same bytes.
        BytecodeBuilder plain;
        Fuzz::require(Fuzz::compileInto(plain, source, levels), "a source compiles again");
        Fuzz::require(plain.getBytecode() == bytecode.getBytecode(), "the blob does not depend on the listing or the run");

        bytecode.dumpEverything();
        bytecode.dumpSourceRemarks();
        bytecode.dumpTypeInfo();
        annotateEveryInstruction(bytecode, blob);
    }

    return 0;
}
