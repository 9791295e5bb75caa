#pragma once

#include <string_view>

// Switches on every boolean flag carrying the product prefix, except a few type-solver flags.
void setVornFlagsDefault();

// Applies a comma-separated list of "Name=true", "Name=false", "Name" (meaning true), or the
// bare items "true" / "false" for every product flag; unknown names and values warn on stderr.
void setVornFlags(const char* list);

// Sets the first boolean flag named name (or name followed by the flag's version number).
void setVornFlag(std::string_view name, bool value);
