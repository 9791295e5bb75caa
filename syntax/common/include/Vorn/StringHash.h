#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Vorn
{

// Folds bytes into a string hash from the last to the first. Started from the length, this is
// the whole hash of a string shorter than 32 bytes, which is what the compiler's table slot hints
// need to agree with the VM's tables on; longer strings mix blocks from the front first.
inline uint32_t foldStringBytes(uint32_t h, const char* data, size_t count)
{
    for (size_t i = count; i > 0; --i)
        h ^= (h << 5) + (h >> 2) + uint8_t(data[i - 1]);
    return h;
}

} // namespace Vorn
