// Linux back end: read-only views of whole files through mmap, and the guarded mappings of open
// files, whose bus errors a SIGBUS handler of their own turns into pages of zeros (OnMappedFault
// runs in signal context: system calls and lock-free atomics only).
#include "platform/filemap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/linux/native.h"

namespace zyvrel::platform {

bool MapWholeFile(const wchar_t* path, FileView* view, Links links) {
  NativePath native(path);
  if (!native.ok) return false;
  const int fd = open(native.bytes, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                        (links == Links::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  struct stat st;
  void* data = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);  // the mapping keeps the file
  if (data == MAP_FAILED) return false;
  view->data = data;
  view->size = static_cast<uint64_t>(st.st_size);
  view->mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  view->mtimeNanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return true;
}

void UnmapFile(FileView* view) {
  if (view->data) munmap(const_cast<void*>(view->data), static_cast<size_t>(view->size));
  *view = FileView{};
}

// ---- guarded mappings of open files ----------------------------------------------------------

namespace {

// The views the fault handler knows, each a range of addresses. A mapping of a file reaches
// past its end once the file is cut short (by another program, while it is read), and a read of
// such a page raises SIGBUS; so does a page that the device fails to give.
struct Guard {
  std::atomic<int> used{0};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<int> faulted{0};
};
constexpr int kMaxGuards = 512;
Guard Guards[kMaxGuards];
static_assert(std::atomic<uintptr_t>::is_always_lock_free,
              "signal context needs lock-free atomics");

std::mutex GuardInstall;   // installing the handler
struct sigaction PrevBus;  // the handler before ours, for faults outside every view
std::atomic<uintptr_t> PageMask{0};

void PassOn(int sig, siginfo_t* info, void* uctx) {
  if (PrevBus.sa_flags & SA_SIGINFO) {
    if (PrevBus.sa_sigaction) {
      PrevBus.sa_sigaction(sig, info, uctx);
      return;
    }
  } else if (PrevBus.sa_handler != SIG_DFL && PrevBus.sa_handler != SIG_IGN) {
    PrevBus.sa_handler(sig);
    return;
  }
  // No handler before ours: the system's own action. A fault comes back as the instruction runs
  // again; a signal that was sent is raised once more and delivered when this handler returns.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (!info || info->si_code <= 0) raise(sig);
}

// Signal context. A bus error inside a view: the rest of the view, from the page that faulted,
// becomes zeros (an anonymous mapping in its place), the view is marked, and the read goes on.
void OnMappedFault(int sig, siginfo_t* info, void* uctx) {
  const uintptr_t a =
      info && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : uintptr_t{0};
  if (a != 0) {
    for (Guard& g : Guards) {
      if (!g.used.load(std::memory_order_acquire)) continue;
      const uintptr_t start = g.start.load(std::memory_order_acquire);
      const uintptr_t end = g.end.load(std::memory_order_acquire);
      if (a < start || a >= end) continue;
      const uintptr_t page = a & PageMask.load(std::memory_order_relaxed);
      void* zeros = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      g.faulted.store(1, std::memory_order_release);
      return;
    }
  }
  PassOn(sig, info, uctx);
}

// Installs OnMappedFault in front of whatever handles SIGBUS now (the crash reporter's), once,
// and again should something have put another handler in its place since.
bool EnsureFaultHandler(int* err) {
  std::lock_guard<std::mutex> hold(GuardInstall);
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) != 0) {
    *err = errno;
    return false;
  }
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &OnMappedFault) return true;
  PageMask.store(~(static_cast<uintptr_t>(MapGranule()) - 1), std::memory_order_relaxed);
  PrevBus = now;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = &OnMappedFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGBUS, &sa, nullptr) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

}  // namespace

uint64_t MapGranule() {
  static const uint64_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
  }();
  return page;
}

bool MapOpenFile(FileHandle file, uint64_t size, MappedFile* view, int* err) {
  *view = MappedFile{};
  if (size == 0 || size > SIZE_MAX / 2) {
    *err = EINVAL;
    return false;
  }
  if (!EnsureFaultHandler(err)) return false;
  int index = -1;
  for (int i = 0; i < kMaxGuards && index < 0; ++i) {
    int expected = 0;
    if (Guards[i].used.compare_exchange_strong(expected, 1)) index = i;
  }
  if (index < 0) {
    *err = EBUSY;
    return false;
  }
  Guard& g = Guards[index];
  void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, file, 0);
  if (data == MAP_FAILED) {
    *err = errno;
    g.used.store(0, std::memory_order_release);
    return false;
  }
  const uint64_t granule = MapGranule();
  g.faulted.store(0, std::memory_order_relaxed);
  g.start.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
  g.end.store(reinterpret_cast<uintptr_t>(data) + (size + granule - 1) / granule * granule,
              std::memory_order_release);
  view->data = static_cast<const uint8_t*>(data);
  view->size = size;
  view->guard = index;
  return true;
}

void DropMappedPages(const MappedFile& view, uint64_t offset, uint64_t len) {
  if (!view.data || offset >= view.size) return;
  if (len > view.size - offset) len = view.size - offset;
  madvise(const_cast<uint8_t*>(view.data) + offset, static_cast<size_t>(len), MADV_DONTNEED);
}

bool MappingFaulted(const MappedFile& view) {
  return view.guard >= 0 && Guards[view.guard].faulted.load(std::memory_order_acquire) != 0;
}

int MappedPageError() {
  return EIO;
}

void UnmapOpenFile(MappedFile* view) {
  if (!view->data) return;
  // The handler forgets the range first: once unmapped, its addresses may be given to another
  // view, whose faults must not be taken for this one's.
  Guard& g = Guards[view->guard];
  g.start.store(0, std::memory_order_release);
  g.end.store(0, std::memory_order_release);
  munmap(const_cast<uint8_t*>(view->data), static_cast<size_t>(view->size));
  g.used.store(0, std::memory_order_release);
  *view = MappedFile{};
}

}  // namespace zyvrel::platform
