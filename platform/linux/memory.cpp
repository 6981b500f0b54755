// Linux back end: virtual memory through mmap/mprotect/munmap.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zyvrel::platform {

// Regions of at least one huge page start on a huge-page boundary and ask for huge pages: a read
// buffer in 2 MiB pages reaches the device as one request per read, where 4 KiB pages need more
// segments than a virtio disk takes (254) for a 1 MiB read and it is split in two.
constexpr size_t kHugePage = size_t{2} << 20;

void* ReserveMemory(size_t size) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (size < kHugePage) {
    void* p = mmap(nullptr, size, PROT_NONE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  void* p = mmap(nullptr, size + kHugePage, PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* raw = static_cast<char*>(p);
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) &
                                       ~(uintptr_t{kHugePage} - 1));
  if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
  char* end = base + size;
  if (raw + size + kHugePage > end) munmap(end, static_cast<size_t>(raw + size + kHugePage - end));
  madvise(base, size, MADV_HUGEPAGE);  // a hint: without it, or where refused, 4 KiB pages
  return base;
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
