#pragma once

#include "Vorn/DenseHash.h"
#include "Vorn/Lexer.h"
#include "Vorn/Location.h"

#include <optional>
#include <vector>

namespace Vorn
{

struct AstLocal;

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
};

} // namespace Vorn
