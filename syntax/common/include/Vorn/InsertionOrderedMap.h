/*
 * Keeps the pairs in one vector, in insertion order, and a hash index from each key to its
 * position there. Lookups go through the index and then into the vector, while iteration walks the
 * vector alone. Nothing erases a single pair, so a stored position stays right until clear empties
 * both.
 */
#pragma once

#include <stddef.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace Vorn
{

// A map that iterates in the order keys were first inserted. References returned by
// operator[] and get stay valid only until the next insertion.
template<typename Key, typename Value>
class InsertionOrderedMap
{
public:
    using Pair = std::pair<Key, Value>;
    using iterator = typename std::vector<Pair>::iterator;
    using const_iterator = typename std::vector<Pair>::const_iterator;

    Value& operator[](const Key& key)
    {
        auto it = indices.find(key);
        if (it != indices.end())
            return pairs.at(it->second).second;

        pairs.emplace_back(key, Value());
        // The new pair is the last one, so its position is the size less one: the third key gets
        // 2.
        indices[key] = pairs.size() - 1;
        return pairs.back().second;
    }

    const Value* get(const Key& key) const
    {
        // An empty map answers without hashing the key.
        if (indices.empty())
            return nullptr;

        auto it = indices.find(key);
        return it == indices.end() ? nullptr : &pairs.at(it->second).second;
    }

    Value* get(const Key& key)
    {
        // Casting const away is sound because this overload runs only on a non-const map.
        return const_cast<Value*>(static_cast<const InsertionOrderedMap*>(this)->get(key));
    }

    bool contains(const Key& key) const
    {
        return indices.count(key) != 0;
    }

    size_t size() const
    {
        return pairs.size();
    }

    bool empty() const
    {
        return pairs.empty();
    }

    void clear()
    {
        pairs.clear();
        indices.clear();
    }

    iterator begin()
    {
        return pairs.begin();
    }

    iterator end()
    {
        return pairs.end();
    }

    const_iterator begin() const
    {
        return pairs.begin();
    }

    const_iterator end() const
    {
        return pairs.end();
    }

private:
    std::vector<Pair> pairs;
    std::unordered_map<Key, size_t> indices;
};

} // namespace Vorn
