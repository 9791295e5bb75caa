/*
 * Maps a condition to its numeric code and its branch mnemonic, both taken directly from the
 * enumerator's value.
 */
#include "Vorn/ConditionA64.h"

#include "Vorn/Common.h"

#include <stddef.h>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

namespace
{

// Entries must follow the enum's order; the assert below checks only their number, so swapped
// entries would still compile.
const char* const kConditionText[] = {
    "b.eq", "b.ne", "b.cs", "b.cc", "b.mi", "b.pl", "b.vs", "b.vc", "b.hi", "b.ls", "b.ge", "b.lt", "b.gt", "b.le", "b.al"};

static_assert(sizeof(kConditionText) / sizeof(kConditionText[0]) == size_t(ConditionA64::Count), "one text per condition");

} // namespace

unsigned codeForCondition(ConditionA64 cond)
{
    VORN_ASSERT(cond < ConditionA64::Count);
    return unsigned(cond);
}

const char* textForCondition(ConditionA64 cond)
{
    VORN_ASSERT(cond < ConditionA64::Count);
    return kConditionText[unsigned(cond)];
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
