/*
 * Stores one value out of a fixed list of types in place, next to an integer that says which type
 * is live. That integer indexes every dispatch table, for destruction, move, copy and visiting,
 * and each table is expanded from the same type list, so their order agrees. Assignment and
 * emplacement finish by destroying the old value and moving a new one in, which relies on moves
 * that cannot throw. Readers either ask for a type and get null on a mismatch, or pass a visitor
 * that is called with the live type.
 */
#pragma once

#include "Vorn/Common.h"

#include <stddef.h>

#include <algorithm>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Vorn
{

namespace detail
{

// Returns the position of the first exact match, or -1 when T is not in the list. If a type is
// listed twice, the later position is never produced.
template<typename T, typename... Ts>
constexpr int variantIndexOf()
{
    constexpr bool matches[] = {std::is_same_v<T, Ts>...};
    for (int i = 0; i < int(sizeof...(Ts)); ++i)
        if (matches[i])
            return i;
    return -1;
}

template<typename T>
void variantDestroy(void* storage)
{
    static_cast<T*>(storage)->~T();
}

// The source object stays constructed after the move, so its owner must still destroy it.
template<typename T>
void variantMove(void* destination, void* source)
{
    new (destination) T(std::move(*static_cast<T*>(source)));
}

template<typename T>
void variantCopy(void* destination, const void* source)
{
    new (destination) T(*static_cast<const T*>(source));
}

} // namespace detail

// A tagged union whose copy, move and destruction go through per-alternative function
// tables indexed by the held alternative. It always holds a value.
template<typename... Ts>
class Variant
{
    static_assert(sizeof...(Ts) > 0, "a variant needs at least one alternative");
    // Move assignment destroys the old value before it builds the new one. A throw between the two
    // would leave typeId naming an object that does not exist, and the destructor would then run
    // on it.
    static_assert(std::conjunction_v<std::is_nothrow_move_constructible<Ts>...>, "alternatives must move without throwing");

    // Decaying first lets T&, const T& and T all find the same alternative.
    template<typename T>
    static constexpr int indexOf = detail::variantIndexOf<std::decay_t<T>, Ts...>();

    using First = std::tuple_element_t<0, std::tuple<Ts...>>;

    using FnDtor = void (*)(void*);
    using FnMove = void (*)(void*, void*);
    using FnCopy = void (*)(void*, const void*);

    static constexpr FnDtor fnDtor[] = {&detail::variantDestroy<Ts>...};
    static constexpr FnMove fnMove[] = {&detail::variantMove<Ts>...};
    static constexpr FnCopy fnCopy[] = {&detail::variantCopy<Ts>...};

public:
    // Starts out holding the first alternative, value-initialized, so that type must be default
    // constructible.
    Variant()
    {
        typeId = 0;
        new (&storage) First();
    }

    // Takes part only when the decayed argument is exactly one of the alternatives; no conversion
    // between types is attempted. The constraint also keeps this template from capturing a
    // non-const Variant lvalue, which goes to the copy constructor instead.
    template<typename T, typename = std::enable_if_t<(indexOf<T> >= 0)>>
    Variant(T&& value)
    {
        typeId = indexOf<T>;
        new (&storage) std::decay_t<T>(std::forward<T>(value));
    }

    Variant(const Variant& other)
    {
        typeId = other.typeId;
        fnCopy[typeId](&storage, &other.storage);
    }

    // The source keeps its typeId and a moved-from value of that type, which its own destructor
    // later destroys.
    Variant(Variant&& other) noexcept
    {
        typeId = other.typeId;
        fnMove[typeId](&storage, &other.storage);
    }

    ~Variant()
    {
        fnDtor[typeId](&storage);
    }

    // The copy is made before the held value is touched, so a throwing copy constructor leaves
    // this variant unchanged.
    Variant& operator=(const Variant& other)
    {
        if (this != &other)
        {
            Variant copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    Variant& operator=(Variant&& other) noexcept
    {
        // Without this check a self-move would destroy the value and then move from the dead
        // object.
        if (this != &other)
        {
            fnDtor[typeId](&storage);
            typeId = other.typeId;
            fnMove[typeId](&storage, &other.storage);
        }
        return *this;
    }

    // The arguments may refer to the value held now, because it is destroyed only after the
    // replacement is complete. The returned reference lasts until the next assignment, emplacement
    // or destruction.
    template<typename T, typename... Args>
    T& emplace(Args&&... args)
    {
        static_assert(indexOf<T> >= 0, "not an alternative of this variant");

        // Construct first, so that a throwing constructor leaves the old value in place.
        Variant replacement{T(std::forward<Args>(args)...)};
        *this = std::move(replacement);
        return *reinterpret_cast<T*>(&storage);
    }

    template<typename T>
    const T* get_if() const
    {
        static_assert(indexOf<T> >= 0, "not an alternative of this variant");
        return typeId == indexOf<T> ? reinterpret_cast<const T*>(&storage) : nullptr;
    }

    template<typename T>
    T* get_if()
    {
        static_assert(indexOf<T> >= 0, "not an alternative of this variant");
        return typeId == indexOf<T> ? reinterpret_cast<T*>(&storage) : nullptr;
    }

    int index() const
    {
        return typeId;
    }

private:
    // Both visit overloads are friends because they index their tables with typeId and pass on the
    // raw storage.
    template<typename Visitor, typename... Us>
    friend decltype(auto) visit(Visitor&& visitor, Variant<Us...>& variant);
    template<typename Visitor, typename... Us>
    friend decltype(auto) visit(Visitor&& visitor, const Variant<Us...>& variant);

    int typeId;
    // One buffer serves all alternatives: its size is the largest of theirs and its alignment the
    // strictest.
    alignas(Ts...) unsigned char storage[std::max({sizeof(Ts)...})];
};

// A null variant pointer gives null, the same answer as a type mismatch.
template<typename T, typename... Ts>
const T* get_if(const Variant<Ts...>* variant)
{
    return variant ? variant->template get_if<T>() : nullptr;
}

template<typename T, typename... Ts>
T* get_if(Variant<Ts...>* variant)
{
    return variant ? variant->template get_if<T>() : nullptr;
}

// The caller must already know that T is held; use get_if when it may not be.
template<typename T, typename... Ts>
const T& get(const Variant<Ts...>& variant)
{
    const T* value = variant.template get_if<T>();
    VORN_ASSERT(value);
    return *value;
}

template<typename T, typename... Ts>
T& get(Variant<Ts...>& variant)
{
    T* value = variant.template get_if<T>();
    VORN_ASSERT(value);
    return *value;
}

namespace detail
{

// Every instance with the same Result and Visitor has the same signature whatever T is, which lets
// visit keep them in one array.
template<typename Result, typename Visitor, typename T>
Result visitAs(Visitor& visitor, void* storage)
{
    return visitor(*static_cast<T*>(storage));
}

template<typename Result, typename Visitor, typename T>
Result visitAsConst(Visitor& visitor, const void* storage)
{
    return visitor(*static_cast<const T*>(storage));
}

} // namespace detail

// Calls the visitor on the held value as its own alternative type; every alternative's
// call must have the same result type as the first one's.
template<typename Visitor, typename... Ts>
decltype(auto) visit(Visitor&& visitor, Variant<Ts...>& variant)
{
    using First = std::tuple_element_t<0, std::tuple<Ts...>>;
    using Result = std::invoke_result_t<Visitor&, First&>;
    using FnVisitV = Result (*)(Visitor&, void*);

    // Entry i casts the storage to alternative i, so typeId selects the right call without a chain
    // of comparisons.
    static constexpr FnVisitV fnVisitV[] = {&detail::visitAs<Result, Visitor, Ts>...};
    return fnVisitV[variant.typeId](visitor, &variant.storage);
}

template<typename Visitor, typename... Ts>
decltype(auto) visit(Visitor&& visitor, const Variant<Ts...>& variant)
{
    using First = std::tuple_element_t<0, std::tuple<Ts...>>;
    using Result = std::invoke_result_t<Visitor&, const First&>;
    using FnVisitV = Result (*)(Visitor&, const void*);

    static constexpr FnVisitV fnVisitV[] = {&detail::visitAsConst<Result, Visitor, Ts>...};
    return fnVisitV[variant.typeId](visitor, &variant.storage);
}

// Builds one function object out of several lambdas, each handling some alternatives.
template<typename... Fs>
struct overloaded : Fs...
{
    using Fs::operator()...;
};

// Lets the lambda types be deduced from a braced list of lambdas.
template<typename... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

} // namespace Vorn
