/*
 * Implements hash maps and sets over one flat slot array, where a key chosen by the caller marks
 * the free slots. DenseHashMap and DenseHashSet are thin wrappers over detail::DenseHashTable,
 * which handles items through an ItemInterface that knows where the key sits and how to build a
 * free slot. Insertion takes two steps in a fixed order: rehash_if_full makes room, then
 * insert_unsafe finds or claims the slot. Growth moves the items into a new array, so pointers,
 * references and iterators into a table hold only until an insertion that grows it, or a clear.
 */
#pragma once

#include "Vorn/Common.h"
#include "Vorn/LargeBlocks.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Vorn
{

// Pointers are multiplied by a large odd constant and folded, so that keys which differ
// only in their low (alignment) bits still spread over the table.
struct DenseHashPointer
{
    size_t operator()(const void* key) const
    {
        uint64_t h = uint64_t(uintptr_t(key)) * 0xbf58476d1ce4e5b9ull;
        // The table keeps only the low bits of a hash, and multiplication carries only upwards: a
        // 16-byte aligned address gives a product whose low four bits are still zero. Folding the
        // high bits down fills them.
        return size_t(h ^ (h >> 31));
    }
};

namespace detail
{

template<typename T>
using DenseHashDefault = std::conditional_t<std::is_pointer_v<T>, DenseHashPointer, std::hash<T>>;

// A map item is a key and a value; marking a slot with a key keeps the slot's value,
// which is the default value every new slot gets.
template<typename Key, typename Value>
struct ItemInterfaceMap
{
    using Item = std::pair<Key, Value>;

    static const Key& getKey(const Item& item)
    {
        return item.first;
    }

    static void setKey(Item& item, const Key& key)
    {
        item.first = key;
    }

    // Placement new into raw storage: the slot must hold no live object. Value has to be
    // default-constructible.
    static void construct(Item* slot, const Key& key)
    {
        new (slot) Item(key, Value());
    }
};

// The item is its own key, so a free slot is just a copy of emptyKey.
template<typename Key>
struct ItemInterfaceSet
{
    using Item = Key;

    static const Key& getKey(const Item& item)
    {
        return item;
    }

    static void setKey(Item& item, const Key& key)
    {
        item = key;
    }

    static void construct(Item* slot, const Key& key)
    {
        new (slot) Item(key);
    }
};

// Open addressing over a power-of-two slot array with triangular probing. A slot is free
// when its key equals emptyKey; single keys are never removed, so there are no tombstones.
template<typename Key, typename Item, typename ItemInterface, typename Hash, typename Eq>
class DenseHashTable
{
public:
    // Declared ahead because begin and end name both iterators in their return types before the
    // definitions.
    class const_iterator;
    class iterator;

    // A slot count that is not a power of two is rounded up to one.
    explicit DenseHashTable(const Key& empty, size_t buckets = 0)
        : emptyKey(empty)
    {
        // Zero buckets allocate nothing; the first insertion then gets its slots from rehash.
        if (buckets)
            allocateSlots(roundUpToPowerOfTwo(buckets));
    }

    DenseHashTable(const DenseHashTable& other)
        : hasher(other.hasher)
        , eq(other.eq)
        , emptyKey(other.emptyKey)
    {
        if (other.capacity)
        {
            data = allocateItems(other.capacity);
            // Free slots are copied too. Each item keeps its index, which stays right because the
            // hasher is copied as well, so nothing is hashed again.
            std::uninitialized_copy(other.data, other.data + other.capacity, data);
            capacity = other.capacity;
            count = other.count;
        }
    }

    DenseHashTable(DenseHashTable&& other) noexcept
        : hasher(other.hasher)
        , eq(other.eq)
        , data(other.data)
        , capacity(other.capacity)
        , count(other.count)
        , emptyKey(other.emptyKey)
    {
        // The source becomes a table without slots. Its emptyKey was copied, not moved, so it can
        // be filled again.
        other.data = nullptr;
        other.capacity = 0;
        other.count = 0;
    }

    DenseHashTable& operator=(const DenseHashTable& other)
    {
        if (this != &other)
        {
            // The copy is complete before this table changes, so an exception while copying leaves
            // the old contents in place. After the swap the old slots die with the local.
            DenseHashTable copy(other);
            swap(copy);
        }
        return *this;
    }

    DenseHashTable& operator=(DenseHashTable&& other) noexcept
    {
        if (this != &other)
        {
            // Going through a local leaves `other` empty rather than holding this table's old
            // items, which are destroyed here at once.
            DenseHashTable moved(std::move(other));
            swap(moved);
        }
        return *this;
    }

    ~DenseHashTable()
    {
        releaseSlots();
    }

    // Empties the table; a table larger than thresholdToDestroy slots also gives its
    // slots back, a smaller one keeps them for reuse.
    void clear(size_t thresholdToDestroy)
    {
        // An empty table returns before the threshold is looked at, so it keeps its slots however
        // many it has.
        if (count == 0)
            return;

        if (capacity > thresholdToDestroy)
        {
            releaseSlots();
        }
        else
        {
            // Free slots hold constructed items as well, so the whole array is destroyed and
            // rebuilt. This also resets the values, so that a key inserted later starts from a
            // default one.
            std::destroy(data, data + capacity);
            for (size_t i = 0; i < capacity; ++i)
                ItemInterface::construct(&data[i], emptyKey);
        }

        count = 0;
    }

    // Doubles the slots, or makes the first 16, and places each live item anew, since its bucket
    // depends on the mask. The count stays the same.
    void rehash()
    {
        size_t newCapacity = capacity ? capacity * 2 : 16;
        Item* newData = allocateFilled(newCapacity);

        for (size_t i = 0; i < capacity; ++i)
        {
            if (isFree(data[i]))
                continue;

            size_t mask = newCapacity - 1;
            size_t bucket = hasher(ItemInterface::getKey(data[i])) & mask;
            // Keys in the old array are distinct, so the first free slot is taken without
            // comparing keys.
            for (size_t probe = 0; !isFree(newData[bucket]); ++probe)
                bucket = (bucket + probe + 1) & mask;

            newData[bucket] = std::move(data[i]);
        }

        // Items that were moved from are still live objects and need their destructors before the
        // storage goes.
        std::destroy(data, data + capacity);
        freeItems(data, capacity);

        data = newData;
        capacity = newCapacity;
    }

    // Grows at a load of 3/4 unless the key is already present (updates never grow).
    void rehash_if_full(const Key& key)
    {
        // With 16 slots the limit is 12, so the 13th key doubles the table. The division rounds
        // down: a single slot gives a limit of 0 and grows on the first insertion. At least one
        // slot therefore stays free, which ends unsuccessful searches early. The extra lookup runs
        // only once the limit is reached.
        if (count >= capacity * 3 / 4 && !find(key))
            rehash();
    }

    // Places the key without checking the load; null only when no slot is free.
    Item* insert_unsafe(const Key& key)
    {
        // A key equal to emptyKey would raise the count while its slot still read as free, hiding
        // the item from lookup and iteration.
        VORN_ASSERT(!eq(key, emptyKey));

        // Without slots the mask wraps to all ones, but the loop below does not run and the result
        // is null.
        size_t mask = capacity - 1;
        size_t bucket = hasher(key) & mask;

        for (size_t probe = 0; probe < capacity; ++probe)
        {
            Item& item = data[bucket];

            if (isFree(item))
            {
                ItemInterface::setKey(item, key);
                ++count;
                return &item;
            }

            if (eq(ItemInterface::getKey(item), key))
                return &item;

            // The steps grow by one each time. With 8 slots and a start at 5 the order is 5, 6, 0,
            // 3, 7, 4, 2, 1: for a power of two, `capacity` probes reach each slot exactly once.
            bucket = (bucket + probe + 1) & mask;
        }

        return nullptr;
    }

    const Item* find(const Key& key) const
    {
        // The count test also covers a table without slots. The emptyKey test is needed because
        // the loop compares keys before it checks for a free slot, and would return a free slot as
        // a match.
        if (count == 0 || eq(key, emptyKey))
            return nullptr;

        size_t mask = capacity - 1;
        size_t bucket = hasher(key) & mask;

        for (size_t probe = 0; probe < capacity; ++probe)
        {
            const Item& item = data[bucket];

            if (eq(ItemInterface::getKey(item), key))
                return &item;

            // Insertion follows the same probe order and would have used this slot, so the key
            // cannot lie further on. This relies on single keys never being removed.
            if (isFree(item))
                return nullptr;

            bucket = (bucket + probe + 1) & mask;
        }

        return nullptr;
    }

    Item* find(const Key& key)
    {
        // Shares the const lookup; casting the const away is valid because this table is not
        // const.
        return const_cast<Item*>(static_cast<const DenseHashTable*>(this)->find(key));
    }

    size_t size() const
    {
        return count;
    }

    size_t slotCount() const
    {
        return capacity;
    }

    const_iterator begin() const
    {
        // Iteration follows slot order, not insertion order. With no live item this is already
        // `capacity`, the same as end().
        return const_iterator(this, firstLiveSlot(0));
    }

    const_iterator end() const
    {
        return const_iterator(this, capacity);
    }

    iterator begin()
    {
        return iterator(this, firstLiveSlot(0));
    }

    iterator end()
    {
        return iterator(this, capacity);
    }

    class const_iterator
    {
    public:
        using value_type = Item;
        using reference = const Item&;
        using pointer = const Item*;
        using difference_type = ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;

        const_iterator(const DenseHashTable* owner, size_t position)
            : table(owner)
            , index(position)
        {
        }

        const Item& operator*() const
        {
            return table->data[index];
        }

        const Item* operator->() const
        {
            return &table->data[index];
        }

        const_iterator& operator++()
        {
            // Stops at `capacity` when no live slot follows. An end iterator must not be advanced:
            // its index would pass `capacity` and no longer equal end().
            index = table->firstLiveSlot(index + 1);
            return *this;
        }

        const_iterator operator++(int)
        {
            const_iterator result = *this;
            ++*this;
            return result;
        }

        bool operator==(const const_iterator& other) const
        {
            // Only the index is compared, so both iterators have to come from the same table.
            return index == other.index;
        }

        bool operator!=(const const_iterator& other) const
        {
            return index != other.index;
        }

    private:
        const DenseHashTable* table = nullptr;
        size_t index = 0;
    };

    // Gives mutable access to whole items: callers may change a map's value, never a key.
    class iterator
    {
    public:
        using value_type = Item;
        using reference = Item&;
        using pointer = Item*;
        using difference_type = ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;

        iterator(DenseHashTable* owner, size_t position)
            : table(owner)
            , index(position)
        {
        }

        Item& operator*() const
        {
            return table->data[index];
        }

        Item* operator->() const
        {
            return &table->data[index];
        }

        iterator& operator++()
        {
            index = table->firstLiveSlot(index + 1);
            return *this;
        }

        iterator operator++(int)
        {
            iterator result = *this;
            ++*this;
            return result;
        }

        bool operator==(const iterator& other) const
        {
            return index == other.index;
        }

        bool operator!=(const iterator& other) const
        {
            return index != other.index;
        }

        // Lets a mutable iterator be used where a const_iterator is expected.
        operator const_iterator() const
        {
            return const_iterator(table, index);
        }

    private:
        DenseHashTable* table = nullptr;
        size_t index = 0;
    };

private:
    // For example, 5 gives 8 and 8 stays 8. Masking with `capacity - 1` and the probe order both
    // depend on this.
    static size_t roundUpToPowerOfTwo(size_t n)
    {
        size_t result = 1;
        while (result < n)
            result *= 2;
        return result;
    }

    bool isFree(const Item& item) const
    {
        return eq(ItemInterface::getKey(item), emptyKey);
    }

    size_t firstLiveSlot(size_t from) const
    {
        while (from < capacity && isFree(data[from]))
            ++from;
        return from;
    }

    // A table of a large module spans megabytes probed at random, so its slots are large blocks.
    static Item* allocateItems(size_t slots)
    {
        static_assert(alignof(Item) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "slots are heap-aligned");

        // Otherwise the byte size could wrap around and yield a block too small for the slots.
        if (slots > SIZE_MAX / sizeof(Item))
            throw std::bad_alloc();

        return static_cast<Item*>(allocateLargeBlock(slots * sizeof(Item)));
    }

    // Frees storage only: the items must be destroyed first, and `slots` must be the number
    // allocated, since the byte size is passed on.
    static void freeItems(Item* items, size_t slots)
    {
        freeLargeBlock(items, slots * sizeof(Item));
    }

    // Constructs a free item in each slot, so that probing can compare keys anywhere in the array.
    // The table's own fields are left alone, which lets rehash read the old array meanwhile.
    Item* allocateFilled(size_t slots) const
    {
        Item* result = allocateItems(slots);
        for (size_t i = 0; i < slots; ++i)
            ItemInterface::construct(&result[i], emptyKey);
        return result;
    }

    void allocateSlots(size_t slots)
    {
        data = allocateFilled(slots);
        capacity = slots;
    }

    // Leaves `count` as it is; clear resets it afterwards.
    void releaseSlots()
    {
        std::destroy(data, data + capacity);
        freeItems(data, capacity);
        data = nullptr;
        capacity = 0;
    }

    void swap(DenseHashTable& other)
    {
        std::swap(hasher, other.hasher);
        std::swap(eq, other.eq);
        std::swap(data, other.data);
        std::swap(capacity, other.capacity);
        std::swap(count, other.count);
        // The free slots are marked with this key, so it has to travel with the array, as do the
        // hasher and comparison that placed the items.
        std::swap(emptyKey, other.emptyKey);
    }

    Hash hasher;
    Eq eq;

    Item* data = nullptr;
    // Zero or a power of two.
    size_t capacity = 0;
    // Slots whose key differs from emptyKey.
    size_t count = 0;
    Key emptyKey;
};

} // namespace detail

template<typename Key, typename Value, typename Hash = detail::DenseHashDefault<Key>, typename Eq = std::equal_to<Key>>
class DenseHashMap
{
    using Table = detail::DenseHashTable<Key, std::pair<Key, Value>, detail::ItemInterfaceMap<Key, Value>, Hash, Eq>;

public:
    using const_iterator = typename Table::const_iterator;
    using iterator = typename Table::iterator;

    // emptyKey marks free slots and can never be inserted.
    explicit DenseHashMap(const Key& emptyKey, size_t buckets = 0)
        : table(emptyKey, buckets)
    {
    }

    // The value of the key, inserted with a default value when absent.
    Value& operator[](const Key& key)
    {
        table.rehash_if_full(key);
        // The growth check before this leaves a free slot, so the result is not null. Reading an
        // absent key inserts it; use find to look without inserting.
        return table.insert_unsafe(key)->second;
    }

    const Value* find(const Key& key) const
    {
        const std::pair<Key, Value>* item = table.find(key);
        // Points at the value inside the slot, so writes through the non-const overload change the
        // map.
        return item ? &item->second : nullptr;
    }

    Value* find(const Key& key)
    {
        std::pair<Key, Value>* item = table.find(key);
        return item ? &item->second : nullptr;
    }

    bool contains(const Key& key) const
    {
        return table.find(key) != nullptr;
    }

    size_t size() const
    {
        return table.size();
    }

    bool empty() const
    {
        return table.size() == 0;
    }

    // Number of slots, for callers that reason about memory.
    size_t slotCount() const
    {
        return table.slotCount();
    }

    // With the default, a map of 32 slots keeps them and one of 64 gives them back.
    void clear(size_t thresholdToDestroy = 32)
    {
        table.clear(thresholdToDestroy);
    }

    const_iterator begin() const
    {
        return table.begin();
    }

    const_iterator end() const
    {
        return table.end();
    }

    iterator begin()
    {
        return table.begin();
    }

    iterator end()
    {
        return table.end();
    }

private:
    Table table;
};

template<typename Key, typename Hash = detail::DenseHashDefault<Key>, typename Eq = std::equal_to<Key>>
class DenseHashSet
{
    using Table = detail::DenseHashTable<Key, Key, detail::ItemInterfaceSet<Key>, Hash, Eq>;

public:
    using const_iterator = typename Table::const_iterator;

    // emptyKey marks free slots and can never be inserted.
    explicit DenseHashSet(const Key& emptyKey, size_t buckets = 0)
        : table(emptyKey, buckets)
    {
    }

    // The stored key, inserted when absent.
    const Key& insert(const Key& key)
    {
        table.rehash_if_full(key);
        // If an equal key is already stored, that one is kept and returned; the argument does not
        // replace it.
        return *table.insert_unsafe(key);
    }

    const Key* find(const Key& key) const
    {
        // The result is the stored key, which may be distinguishable from the argument when Eq is
        // looser than identity.
        return table.find(key);
    }

    bool contains(const Key& key) const
    {
        return table.find(key) != nullptr;
    }

    size_t size() const
    {
        return table.size();
    }

    bool empty() const
    {
        return table.size() == 0;
    }

    size_t slotCount() const
    {
        return table.slotCount();
    }

    void clear(size_t thresholdToDestroy = 32)
    {
        table.clear(thresholdToDestroy);
    }

    // Keys cannot be changed in place, so the set offers only constant iteration.
    const_iterator begin() const
    {
        return table.begin();
    }

    const_iterator end() const
    {
        return table.end();
    }

private:
    Table table;
};

} // namespace Vorn
