#pragma once

#include <stdint.h>

namespace Vorn
{

// Signature of the process-wide assertion hook. A non-zero result stops the program;
// zero lets execution continue past the failed assertion.
using AssertHandler = int (*)(const char* expression, const char* file, int line, const char* function);

// The installed hook, null until someone installs one.
AssertHandler& assertHandler();

// Reports a failed assertion through the hook and aborts unless the hook returned zero.
// Without a hook installed the failure is printed on stderr and the program aborts.
void assertFailed(const char* expression, const char* file, int line, const char* function);

// A fast flag: a named process-wide value with a default, linked into its type's list
// before main runs. The constructor touches only the list head, which is a
// zero-initialised static, so registration is safe in any static-initialisation order.
template<typename T>
struct FValue
{
    static FValue* list;

    T value;
    bool dynamic;
    const char* name;
    FValue* next;
    // When non-zero, the name followed by these decimal digits is accepted as well.
    uint32_t version;

    FValue(const char* flagName, T defaultValue, bool isDynamic)
        : value(defaultValue)
        , dynamic(isDynamic)
        , name(flagName)
        , next(list)
        , version(0)
    {
        list = this;
    }

    FValue(const FValue&) = delete;
    FValue& operator=(const FValue&) = delete;
};

template<typename T>
FValue<T>* FValue<T>::list = nullptr;

// The default of a boolean flag definition that names none.
constexpr bool flagDefault(bool value = false)
{
    return value;
}

} // namespace Vorn

// Assertions are checked in debug builds only (NDEBUG not defined). In release builds the
// expression is not evaluated, but it still has to compile, so the variables it names
// count as used.
#ifndef NDEBUG
#define VORN_ASSERT(expr) ((expr) ? (void)0 : Vorn::assertFailed(#expr, __FILE__, __LINE__, __func__))
#else
#define VORN_ASSERT(expr) ((void)sizeof(!(expr)))
#endif

// Flag declarations (for readers in other files) and definitions (in the file that reads
// the flag). Use them at global scope; read a flag as FFlag::Name.value.
#define VORN_FASTFLAG(flag) \
    namespace FFlag \
    { \
    extern Vorn::FValue<bool> flag; \
    }
// An optional second argument gives the flag's default, false without it.
#define VORN_FASTFLAGVARIABLE(flag, ...) \
    namespace FFlag \
    { \
    Vorn::FValue<bool> flag(#flag, Vorn::flagDefault(__VA_ARGS__), false); \
    }
#define VORN_FASTINT(flag) \
    namespace FInt \
    { \
    extern Vorn::FValue<int> flag; \
    }
#define VORN_FASTINTVARIABLE(flag, defaultValue) \
    namespace FInt \
    { \
    Vorn::FValue<int> flag(#flag, defaultValue, false); \
    }
#define VORN_DYNAMIC_FASTFLAG(flag) \
    namespace DFFlag \
    { \
    extern Vorn::FValue<bool> flag; \
    }
#define VORN_DYNAMIC_FASTFLAGVARIABLE(flag, defaultValue) \
    namespace DFFlag \
    { \
    Vorn::FValue<bool> flag(#flag, defaultValue, true); \
    }
