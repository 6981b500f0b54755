// Virtual memory: reserve address space, commit pages from it, release the whole region.
#pragma once

#include <cstddef>

namespace zyvrel::platform {

// Reserves size bytes of address space, inaccessible until committed; null on failure.
void* ReserveMemory(size_t size);
// Makes [addr, addr + size) readable and writable.
bool CommitMemory(void* addr, size_t size);
// Releases a region returned by ReserveMemory (size as reserved).
void ReleaseMemory(void* base, size_t size);

}  // namespace zyvrel::platform
