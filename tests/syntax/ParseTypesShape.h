#pragma once

#include "Vorn/Ast.h"

#include <string>

namespace Vorn
{
namespace ParserTest
{

// A compact rendering of type annotations, so a table of cases can state a whole tree:
//   references as written (M.T<A, B>), Union(...), Inter(...), "?" for an optional mark,
//   Group(T), typeof, true/false, 'text', Table{x: T, read y: T, [K]: V},
//   Fn<T>(a: A, B, ...C) -> pack, Error(...) or Missing for error types,
//   packs as (A, B, ...T) for explicit ones, ...T for variadic and T... for generic ones.
std::string typeShape(AstType* type);
std::string packShape(AstTypePack* pack);

} // namespace ParserTest
} // namespace Vorn
