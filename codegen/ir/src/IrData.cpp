#include "Vorn/IrData.h"

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The traits column of the command table.
enum CmdTraits : uint8_t
{
    Plain = 0,
    EndsBlock = 1 << 0,
    CallsVm = 1 << 1,
};

struct CmdRow
{
    const char* name;
    IrValueKind valueKind;
    uint8_t traits;
};

constexpr CmdRow kCmdRows[] = {
#define VORN_IR_ROW(name, kind, traits) {#name, IrValueKind::kind, traits},
    VORN_IR_COMMANDS(VORN_IR_ROW)
#undef VORN_IR_ROW
};

const CmdRow& getCmdRow(IrCmd cmd)
{
    VORN_ASSERT(unsigned(cmd) < kIrCmdCount);
    return kCmdRows[unsigned(cmd)];
}

} // namespace

const char* getCmdName(IrCmd cmd)
{
    return getCmdRow(cmd).name;
}

IrValueKind getCmdValueKind(IrCmd cmd)
{
    return getCmdRow(cmd).valueKind;
}

bool isBlockTerminator(IrCmd cmd)
{
    return (getCmdRow(cmd).traits & EndsBlock) != 0;
}

bool mayCallVm(IrCmd cmd)
{
    return (getCmdRow(cmd).traits & CallsVm) != 0;
}

const char* getBlockKindName(IrBlockKind kind)
{
    switch (kind)
    {
    case IrBlockKind::Bytecode:
        return "bb_bytecode";
    case IrBlockKind::Fallback:
        return "bb_fallback";
    case IrBlockKind::Internal:
        return "bb";
    case IrBlockKind::Linear:
        return "bb_linear";
    case IrBlockKind::Exit:
        return "bb_exit";
    case IrBlockKind::Dead:
        return "dead";
    }
    VORN_ASSERT(!"unknown block kind");
    return "";
}

const char* getValueKindName(IrValueKind kind)
{
    switch (kind)
    {
    case IrValueKind::Unknown:
        return "unknown";
    case IrValueKind::None:
        return "none";
    case IrValueKind::Tag:
        return "tag";
    case IrValueKind::Int:
        return "int";
    case IrValueKind::Int64:
        return "int64";
    case IrValueKind::Pointer:
        return "pointer";
    case IrValueKind::Float:
        return "float";
    case IrValueKind::Double:
        return "double";
    case IrValueKind::Tvalue:
        return "tvalue";
    }
    VORN_ASSERT(!"unknown value kind");
    return "";
}

const char* const textForCondition[size_t(IrCondition::Count)] = {
    "eq", "not_eq", "lt", "not_lt", "le", "not_le", "gt", "not_gt", "ge", "not_ge", "u_lt", "u_le", "u_gt", "u_ge"};

} // namespace CodeGen
} // namespace Vorn
