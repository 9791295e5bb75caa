#include "Vorn/ConditionX64.h"

#include "Vorn/Common.h"

#include <stddef.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

namespace
{

struct ConditionForm
{
    const char* text;
    unsigned code;
};

const ConditionForm kConditions[] = {
    {"o", 0x0},
    {"no", 0x1},
    {"c", 0x2},
    {"nc", 0x3},
    {"b", 0x2},
    {"be", 0x6},
    {"a", 0x7},
    {"ae", 0x3},
    {"e", 0x4},
    {"l", 0xC},
    {"le", 0xE},
    {"g", 0xF},
    {"ge", 0xD},
    {"nb", 0x3},
    {"nbe", 0x7},
    {"na", 0x6},
    {"nae", 0x2},
    {"ne", 0x5},
    {"nl", 0xD},
    {"nle", 0xF},
    {"ng", 0xE},
    {"nge", 0xC},
    {"z", 0x4},
    {"nz", 0x5},
    {"p", 0xA},
    {"np", 0xB},
};

static_assert(sizeof(kConditions) / sizeof(kConditions[0]) == size_t(ConditionX64::Count), "one form per condition");

} // namespace

unsigned codeForCondition(ConditionX64 cond)
{
    VORN_ASSERT(cond < ConditionX64::Count);
    return kConditions[unsigned(cond)].code;
}

const char* textForCondition(ConditionX64 cond)
{
    VORN_ASSERT(cond < ConditionX64::Count);
    return kConditions[unsigned(cond)].text;
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
