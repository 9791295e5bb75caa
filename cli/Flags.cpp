/*
 * Turns boolean fast flags on and off by name for the command line. The functions walk the linked
 * list that starts at Vorn::FValue<bool>::list and write the value in place. A comma-separated
 * list is cut into items, and an item sets either one named flag or the whole product group. Later
 * writes win, so the defaults must be applied before the list, or they would switch flags back on.
 */
#include "Flags.h"

#include "Vorn/Common.h"

#include <cstdio>
#include <optional>
#include <string>

// Flags of the collector, the C API, the auxiliary library, the libraries and executable memory,
// whose readers vornc does not call yet. Naming them here links their definitions, so the command
// line knows them by name and the product defaults turn them on with the rest.
VORN_FASTFLAG(VornUdataMetatablePinned)
VORN_FASTFLAG(VornAutoStack)
VORN_FASTFLAG(VornCloneTableFix)
VORN_FASTFLAG(VornCustomYieldablePcalls)
VORN_FASTFLAG(FixMathNoisePrecision)
VORN_FASTFLAG(VornIntegerLibrary)
VORN_FASTFLAG(DebugVornAbortingChecks)
VORN_FASTFLAG(VornCodegenProtectData)
extern Vorn::FValue<bool>* const kFlagsWithoutCallers[];
// The extern declaration above gives this const array external linkage; with internal linkage an
// unread array could be dropped, and its references to the flag definitions with it.
Vorn::FValue<bool>* const kFlagsWithoutCallers[] = {&FFlag::VornUdataMetatablePinned, &FFlag::VornAutoStack, &FFlag::VornCloneTableFix,
    &FFlag::VornCustomYieldablePcalls, &FFlag::FixMathNoisePrecision, &FFlag::VornIntegerLibrary, &FFlag::DebugVornAbortingChecks,
    &FFlag::VornCodegenProtectData};

namespace
{

constexpr std::string_view kProductPrefix = "Vorn";

bool hasProductPrefix(const Vorn::FValue<bool>& flag)
{
    // Only the start of the name counts: DebugVornTimeTracing doesn't match, so the defaults leave
    // it alone and checkSettings doesn't refuse an ordinary run. substr clamps, so shorter names
    // simply compare unequal.
    return std::string_view(flag.name).substr(0, kProductPrefix.size()) == kProductPrefix;
}

bool isDefaultOffFlag(std::string_view name)
{
    // Consulted for the defaults only; a bare "true" item still switches these on.
    return name == "VornInstantiateInSubtyping" || name == "VornFixIndexerSubtypingOrdering" || name == "VornSolverV2";
}

bool matchesFlagName(const Vorn::FValue<bool>& flag, std::string_view name)
{
    if (name == flag.name)
        return true;

    // Version 0 means unversioned. A flag "VornX" with version 2 answers to both "VornX" and
    // "VornX2".
    return flag.version != 0 && name == std::string(flag.name) + std::to_string(flag.version);
}

void setProductFlags(bool value)
{
    for (Vorn::FValue<bool>* flag = Vorn::FValue<bool>::list; flag; flag = flag->next)
        if (hasProductPrefix(*flag))
            flag->value = value;
}

std::optional<bool> parseFlagValue(std::string_view text)
{
    if (text == "true" || text == "True")
        return true;
    if (text == "false" || text == "False")
        return false;
    return std::nullopt;
}

void applyFlagItem(std::string_view item)
{
    size_t equals = item.find('=');

    if (equals != std::string_view::npos)
    {
        std::string_view name = item.substr(0, equals);
        std::string_view value = item.substr(equals + 1);

        if (std::optional<bool> parsed = parseFlagValue(value))
            setVornFlag(name, *parsed);
        else
            fprintf(stderr, "Warning: unrecognized value '%.*s' for flag '%.*s'.\n", int(value.size()), value.data(), int(name.size()), name.data());
    }
    else if (std::optional<bool> parsed = parseFlagValue(item))
    {
        setProductFlags(*parsed);
    }
    else
    {
        setVornFlag(item, true);
    }
}

} // namespace

void setVornFlagsDefault()
{
    for (Vorn::FValue<bool>* flag = Vorn::FValue<bool>::list; flag; flag = flag->next)
        if (hasProductPrefix(*flag) && !isDefaultOffFlag(flag->name))
            flag->value = true;
}

void setVornFlags(const char* list)
{
    std::string_view rest = list;

    while (!rest.empty())
    {
        size_t comma = rest.find(',');
        applyFlagItem(rest.substr(0, comma));

        // Without a comma, substr above has already taken the whole rest, and npos + 1 would wrap
        // to 0 and repeat the item forever.
        if (comma == std::string_view::npos)
            break;

        rest.remove_prefix(comma + 1);
    }
}

void setVornFlag(std::string_view name, bool value)
{
    for (Vorn::FValue<bool>* flag = Vorn::FValue<bool>::list; flag; flag = flag->next)
    {
        if (matchesFlagName(*flag, name))
        {
            flag->value = value;
            return;
        }
    }

    fprintf(stderr, "Warning: unrecognized flag '%.*s'.\n", int(name.size()), name.data());
}
