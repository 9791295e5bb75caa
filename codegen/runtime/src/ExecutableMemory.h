// What executable memory needs of the operating system, one file per concern.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

size_t getPageSize();

// Private memory, readable and writable; null when the system refuses.
uint8_t* mapPages(size_t size);
void unmapPages(uint8_t* pointer, size_t size);

bool makePagesReadExecute(uint8_t* pointer, size_t size);
bool makePagesReadOnly(uint8_t* pointer, size_t size);
bool makePagesReadWrite(uint8_t* pointer, size_t size);

// After code was written, before it runs.
void flushInstructionCache(uint8_t* start, size_t size);

// Hands the run of call-frame records at the start of a block, up to their zero terminator, to the
// system unwinder; false when the unwinder offers no way to.
bool registerFrames(uint8_t* records);
void deregisterFrames(uint8_t* records);
bool canRegisterFrames();

} // namespace CodeGen
} // namespace Vorn
