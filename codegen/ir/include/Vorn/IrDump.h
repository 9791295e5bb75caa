// Text and Graphviz renderings of a function's IR, and the one-line forms of operands, constants,
// instructions and bytecode types that the listings of the backends print as well.
#pragma once

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrData.h"

#include <stdint.h>

#include <string>
#include <vector>

struct Proto;

namespace Vorn
{
namespace CodeGen
{

// What the caller hands to every rendering below; text is appended to result.
struct IrToStringContext
{
    std::string& result;
    const std::vector<IrBlock>& blocks;
    const std::vector<IrConst>& constants;
    const CfgInfo& cfg;
    const DenseHashMap<uint32_t, VmExitSyncInfo>& exitSyncInfo;
    Proto* proto = nullptr; // without it, VM constants print by index only
};

// printf-style append of at most 255 characters.
void append(std::string& result, const char* fmt, ...);

void toString(IrToStringContext& ctx, IrOp op);
void toString(std::string& result, Proto* proto, IrConst constant);
void toString(IrToStringContext& ctx, const IrInst& inst, uint32_t index);
void toString(IrToStringContext& ctx, const IrBlock& block, uint32_t index);

// One listing line of an instruction, and the header lines of a block.
void toStringDetailed(
    IrToStringContext& ctx, const IrBlock& block, uint32_t blockIdx, const IrInst& inst, uint32_t instIdx, IncludeUseInfo includeUseInfo);
void toStringDetailed(IrToStringContext& ctx, const IrBlock& block, uint32_t blockIdx, IncludeUseInfo includeUseInfo, IncludeCfgInfo includeCfgInfo,
    IncludeRegFlowInfo includeRegFlowInfo);

void appendBlockSet(IrToStringContext& ctx, BlockIndexSpan blocks);

std::string toString(const IrFunction& function, IncludeUseInfo includeUseInfo);
void dump(const IrFunction& function);

// userdataTypeNames, when given, names the host userdata types by their index.
const char* getBytecodeTypeName(uint8_t type, const char* const* userdataTypeNames);
void toString(std::string& result, const BytecodeTypes& types, const char* const* userdataTypeNames);

std::string toDot(const IrFunction& function, bool includeInst);
std::string toDotCfg(const IrFunction& function);
std::string toDotDjGraph(const IrFunction& function);
void dumpDot(const IrFunction& function, bool includeInst);

const char* getConversionCmdSuffix(IrCmd cmd);

} // namespace CodeGen
} // namespace Vorn
