#pragma once

#include <stddef.h>

namespace Vorn
{

// Storage for blocks big enough to span many memory pages and read at random, such as the arena
// of a large module or a hash table of a hundred thousand slots. Where the system can back such a
// block with large pages it is placed and advised so: one large page in place of hundreds of small
// ones spares most page faults and address-translation misses. Smaller blocks come from the heap.
void* allocateLargeBlock(size_t size);

// Gives back a block of allocateLargeBlock; size is the size it was allocated with.
void freeLargeBlock(void* block, size_t size);

// The size from which blocks are placed on large-page boundaries.
constexpr size_t kLargeBlockThreshold = size_t(2) << 20;

} // namespace Vorn
