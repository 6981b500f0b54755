// The new handler, its reserve and the out-of-memory line.
#include "support/outofmemory.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/console.h"

namespace zyvrel {

namespace {

// Enough for the exception object and for formatting and printing one failure line.
constexpr size_t kReserveBytes = 64 * 1024;

std::atomic<void*> Reserve{nullptr};
// A plain thread-local value: the handler reads it without registering anything.
thread_local bool AlwaysThrows = false;

void OnAllocationFailure() {
  if (AlwaysThrows) throw std::bad_alloc();
  if (void* reserve = Reserve.exchange(nullptr)) {
    std::free(reserve);
    throw std::bad_alloc();
  }
  // Nothing left to make the exception from: say so and end here.
  ReportOutOfMemory();
  std::_Exit(1);
}

}  // namespace

void InstallOutOfMemoryHandler() {
  RefillMemoryReserve();
  std::set_new_handler(&OnAllocationFailure);
}

void RefillMemoryReserve() {
  if (Reserve.load()) return;
  void* reserve = std::malloc(kReserveBytes);
  if (!reserve) return;
  void* none = nullptr;
  if (!Reserve.compare_exchange_strong(none, reserve)) std::free(reserve);
}

void ReportOutOfMemory() {
  static const char kLine[] = "zyvrel: out of memory\n";
  platform::WriteBytes(platform::StdErrHandle(), kLine, sizeof kLine - 1);
}

ThrowOnOutOfMemory::ThrowOnOutOfMemory() {
  AlwaysThrows = true;
}

ThrowOnOutOfMemory::~ThrowOnOutOfMemory() {
  AlwaysThrows = false;
}

}  // namespace zyvrel
