#pragma once

#include "Vorn/DenseHash.h"
#include "Vorn/Lexer.h"
#include "Vorn/Location.h"

#include <functional>
#include <optional>
#include <vector>

namespace Vorn
{

struct AstLocal;
class AstStat;
struct HotComment;

// Where to pick up parsing inside a scope that an earlier parse already resolved.
struct FragmentParseResumeSettings
{
    DenseHashMap<AstName, AstLocal*> localMap{AstName()};
    std::vector<AstLocal*> localStack;
    Position resumePosition;
};

struct ParseOptions
{
    bool allowDeclarationSyntax = false;
    bool captureComments = false;
    std::optional<FragmentParseResumeSettings> parseFragment = std::nullopt;
    bool storeCstData = false;
    bool noErrorLimit = false;
    // Called with each top-level statement of a chunk once it is complete, in order, for as long as
    // the parse has found no error; with the hot comments read so far, which by then include every
    // header comment. A pass over the module can so read each statement while the parser's writes
    // are still in the caches.
    std::function<void(AstStat*, const std::vector<HotComment>&)> onTopLevelStatement;
};

} // namespace Vorn
