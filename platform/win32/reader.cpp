// Win32 back end: overlapped reads. Each slot has its own OVERLAPPED block with an auto-reset
// event; a read either completes at once or stays pending until GetOverlappedResult waits it
// out. Requests come from the pipeline already aligned for unbuffered reads (window addresses,
// lengths and offsets on 32 KiB multiples); the back end checks that once more, since a system
// that does not enforce the rule itself (Wine) would otherwise hide a fault.
#include "platform/reader.h"

#include <windows.h>

#include <vector>

#include "platform/win32/native.h"

namespace zyvrel::platform {

namespace {

// The largest sector size unbuffered reads must respect on any disk in use today.
constexpr uintptr_t kSectorBytes = 4096;

struct OverlappedSlot {
  OVERLAPPED ov = {};
  bool pending = false;  // started (at once or in flight) and not yet waited for
};

struct OverlappedImpl {
  std::vector<OverlappedSlot> slots;
};

ReadStart OvStart(void* impl, FileHandle file, uint32_t slot, void* buf, uint32_t len, uint32_t,
                  uint64_t offset, uint32_t* got, int* err) {
  auto* o = static_cast<OverlappedImpl*>(impl);
  OverlappedSlot& s = o->slots[slot];
  if ((reinterpret_cast<uintptr_t>(buf) | len | offset) & (kSectorBytes - 1)) {
    *err = ERROR_INVALID_PARAMETER;  // what Windows answers for a misaligned unbuffered read
    return ReadStart::Failed;
  }
  HANDLE event = s.ov.hEvent;
  s.ov = {};
  s.ov.hEvent = event;
  s.ov.Offset = static_cast<DWORD>(offset);
  s.ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (ReadFile(AsHandle(file), buf, len, &done, &s.ov)) {
    s.pending = true;
    *got = done;
    return ReadStart::Done;
  }
  const DWORD e = GetLastError();
  if (e == ERROR_IO_PENDING) {
    s.pending = true;
    return ReadStart::Pending;
  }
  *err = static_cast<int>(e);
  return ReadStart::Failed;
}

bool OvWait(void* impl, FileHandle file, uint32_t slot, uint32_t* got, int* err) {
  auto* o = static_cast<OverlappedImpl*>(impl);
  OverlappedSlot& s = o->slots[slot];
  s.pending = false;
  DWORD done = 0;
  if (!GetOverlappedResult(AsHandle(file), &s.ov, &done, TRUE)) {
    *err = static_cast<int>(GetLastError());
    return false;
  }
  *got = done;
  return true;
}

void OvCancel(void*, FileHandle file) {
  CancelIo(AsHandle(file));
}

void OvTeardown(void* impl) {
  auto* o = static_cast<OverlappedImpl*>(impl);
  for (OverlappedSlot& s : o->slots) {
    if (s.ov.hEvent) CloseHandle(s.ov.hEvent);
  }
  delete o;
}

const ReadOps kOverlappedOps = {"overlapped", OvStart, OvWait, OvCancel, OvTeardown, nullptr};

}  // namespace

ReaderKind ReaderKindFromEnv() {
  return ReaderKind::Auto;
}

bool OpenReader(Reader* reader, uint32_t slots, ReaderKind, Consumer, int* err) {
  *reader = Reader{};
  auto* o = new OverlappedImpl;
  o->slots.resize(slots);
  for (OverlappedSlot& s : o->slots) {
    s.ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!s.ov.hEvent) {
      *err = static_cast<int>(GetLastError());
      OvTeardown(o);
      return false;
    }
  }
  reader->ops = &kOverlappedOps;
  reader->impl = o;
  return true;
}

// Overlapped reads have one arrangement for every consumer.
void SetConsumer(Reader*, Consumer) {}

void CloseReader(Reader* reader) {
  if (reader->ops) reader->ops->teardown(reader->impl);
  *reader = Reader{};
}

}  // namespace zyvrel::platform
