// Win32 back end: virtual memory through VirtualAlloc and VirtualFree.
#include "platform/memory.h"

#include <windows.h>

namespace zyvrel::platform {

void* ReserveMemory(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

bool CommitMemory(void* addr, size_t size) {
  return VirtualAlloc(addr, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void ReleaseMemory(void* base, size_t) {
  if (base) VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace zyvrel::platform
