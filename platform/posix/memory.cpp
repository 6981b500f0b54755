// POSIX back end: virtual memory through mmap/mprotect/munmap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/memory.h"

namespace zyvrel::platform {

void* ReserveMemory(size_t size) {
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool CommitMemory(void* addr, size_t size) {
  // Commit whole pages, as the system does for any range that touches them.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(addr) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(addr) + size + page - 1) & ~(page - 1);
  return mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) == 0;
}

void ReleaseMemory(void* base, size_t size) {
  if (base) munmap(base, size);
}

}  // namespace zyvrel::platform
