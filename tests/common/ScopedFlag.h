#pragma once

#include "Vorn/Common.h"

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

} // namespace Vorn
