#pragma once

#include "Vorn/Common.h"

#include <string.h>

namespace Vorn
{

// Sets a flag for the lifetime of the guard.
template<typename T>
class ScopedFlag
{
public:
    ScopedFlag(FValue<T>& flag, T value)
        : flag(flag)
        , old(flag.value)
    {
        flag.value = value;
    }

    ~ScopedFlag()
    {
        flag.value = old;
    }

    ScopedFlag(const ScopedFlag&) = delete;
    ScopedFlag& operator=(const ScopedFlag&) = delete;

private:
    FValue<T>& flag;
    T old;
};

// The registered flag of that name, or null.
template<typename T>
const FValue<T>* findFlag(const char* name)
{
    for (const FValue<T>* flag = FValue<T>::list; flag; flag = flag->next)
        if (strcmp(flag->name, name) == 0)
            return flag;
    return nullptr;
}

} // namespace Vorn
