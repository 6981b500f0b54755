// Linux back end: the two readers (io_uring, and pread as reads that complete at once) and the
// choice between them.
#include "platform/reader.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zyvrel::platform {

namespace {

// ---- pread: every read completes at once ---------------------------------------------------

struct SyncImpl {
  std::vector<uint32_t> got;
};

// Reads until `want` bytes arrived or the file ended; never past buf + len.
bool PreadFull(FileHandle file, char* buf, uint32_t len, uint32_t want, uint64_t offset,
               uint32_t* got, int* err) {
  uint32_t total = 0;
  while (total < want) {
    ssize_t n = pread(file, buf + total, len - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  *got = total;
  return true;
}

ReadStart SyncStart(void* impl, FileHandle file, uint32_t slot, void* buf, uint32_t len,
                    uint32_t want, uint64_t offset, uint32_t* got, int* err) {
  auto* s = static_cast<SyncImpl*>(impl);
  if (!PreadFull(file, static_cast<char*>(buf), len, want, offset, got, err)) {
    return ReadStart::Failed;
  }
  s->got[slot] = *got;
  return ReadStart::Done;
}

bool SyncWait(void* impl, FileHandle, uint32_t slot, uint32_t* got, int*) {
  *got = static_cast<SyncImpl*>(impl)->got[slot];
  return true;
}

void SyncCancel(void*, FileHandle) {}

void SyncTeardown(void* impl) {
  delete static_cast<SyncImpl*>(impl);
}

const ReadOps kSyncOps = {"pread", SyncStart, SyncWait, SyncCancel, SyncTeardown, nullptr};

// ---- io_uring -------------------------------------------------------------------------------

// A read's tag is its slot and the slot's generation, so that a completion that arrives after
// its slot was given to another read (left over from a wait that failed) is not taken for the
// new read's. Cancels and no-ops carry kIgnoredTag.
constexpr uint64_t kIgnoredTag = ~0ull;

enum class SlotState : uint8_t { Idle, Queued, InFlight, Complete };

// The reads go through one of two rings. The first is submitted to by this thread, which then
// also does each read's work in the kernel (and, through the page cache, its copy) within the
// submit. The second has a kernel thread of its own that takes what is queued and does that
// work while this thread digests; it is set up for slow consumers only, on the first file that
// streams, and serves only the reads of a streaming file: for a short file the hand-over to
// that thread and back costs more than the work it takes over.
enum RingIndex : uint8_t { kOwnRing = 0, kThreadRing = 1 };

struct UringSlot {
  SlotState state = SlotState::Idle;
  int32_t res = 0;   // negative errno once complete with an error
  uint32_t got = 0;  // bytes transferred so far
  uint32_t want = 0;
  uint32_t len = 0;
  uint32_t gen = 0;
  uint64_t offset = 0;
  char* buf = nullptr;
  FileHandle file = kInvalidFile;
  bool async = false;           // handed to the kernel's workers (see WantAsync)
  uint8_t ring = kOwnRing;      // the ring the read went to
  io_uring_sqe* sqe = nullptr;  // while queued: its entry, not yet seen by the kernel
};

struct Ring {
  io_uring ring;
  bool ready = false;
  bool sqThread = false;  // a kernel thread takes what is queued
  uint32_t queued = 0;    // reads prepared but not yet submitted
};

struct UringImpl {
  Ring rings[2];
  Consumer consumer = Consumer::Fast;
  bool threadRingRefused = false;  // setting it up failed once: the own ring does it all
  unsigned entries = 0;
  std::vector<UringSlot> slots;
  uint32_t nextGen = 0;
  bool cached = false;    // the current file's reads go through the page cache
  uint32_t firstLen = 0;  // length of the current file's first read
};

uint64_t TagOf(uint32_t slot, const UringSlot& s) {
  return uint64_t{s.gen} << 32 | slot;
}

// Turns an entry the kernel has not taken into a no-op, so that no later submit can start it.
void Neutralize(io_uring_sqe* sqe) {
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data64(sqe, kIgnoredTag);
}

// Submits every read queued on the ring. On failure the kernel has taken none of them: they
// complete with the error, and their entries become no-ops. (With a submission thread, a
// submit fails only when that thread is gone, and then nothing takes the entries either.)
void SubmitQueued(UringImpl* u, uint8_t index) {
  Ring& g = u->rings[index];
  if (g.queued == 0) return;
  if (g.queued == 2 && !g.sqThread) {
    // The kernel batches (and merges) the block requests of one submission only when it holds
    // more than two entries: a third, silent no-op lets two adjacent reads reach the device as one.
    if (io_uring_sqe* nop = io_uring_get_sqe(&g.ring)) {
      Neutralize(nop);
      nop->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }
  }
  g.queued = 0;
  int r = io_uring_submit(&g.ring);
  for (auto& s : u->slots) {
    if (s.state != SlotState::Queued || s.ring != index) continue;
    if (r < 0) {
      Neutralize(s.sqe);
      s.state = SlotState::Complete;
      s.res = r;
    } else {
      s.state = SlotState::InFlight;
    }
    s.sqe = nullptr;
  }
}

void SubmitAll(UringImpl* u) {
  SubmitQueued(u, kOwnRing);
  SubmitQueued(u, kThreadRing);
}

// An entry for a new request on the ring. When its queue is full, what it holds is submitted to
// make room: the queued reads, or else the no-ops left by a submit that failed. A submission
// thread frees entries only as it takes them, so then this also waits until it has.
io_uring_sqe* GetSqe(UringImpl* u, uint8_t index) {
  Ring& g = u->rings[index];
  io_uring_sqe* sqe = io_uring_get_sqe(&g.ring);
  if (!sqe) {
    if (g.queued) {
      SubmitQueued(u, index);
    } else {
      io_uring_submit(&g.ring);
    }
    sqe = io_uring_get_sqe(&g.ring);
    while (!sqe && g.sqThread) {
      int r = io_uring_sqring_wait(&g.ring);
      if (r < 0 && r != -EINTR) break;  // the thread is gone
      sqe = io_uring_get_sqe(&g.ring);
    }
  }
  return sqe;
}

void PrepRead(io_uring_sqe* sqe, uint32_t slot, const UringSlot& s) {
  io_uring_prep_read(sqe, s.file, s.buf + s.got, s.len - s.got, s.offset + s.got);
  if (s.async) sqe->flags |= IOSQE_ASYNC;
  io_uring_sqe_set_data64(sqe, TagOf(slot, s));
}

// How long the submission thread keeps looking for new entries before it sleeps. A slow
// digest queues a read every few milliseconds at the most (1 MiB at 400 MiB/s), so the thread
// stays awake while a file streams and sleeps between files.
constexpr unsigned kSqThreadIdleMs = 5;

// Sets up the ring with the submission thread; false where such a thread is not allowed.
bool SetUpThreadRing(UringImpl* u) {
  Ring& g = u->rings[kThreadRing];
  if (g.ready) return true;
  if (u->threadRingRefused) return false;
  io_uring_params params{};
  params.flags = IORING_SETUP_SQPOLL;
  params.sq_thread_idle = kSqThreadIdleMs;
  if (io_uring_queue_init_params(u->entries, &g.ring, &params) < 0) {
    u->threadRingRefused = true;
    return false;
  }
  g.ready = g.sqThread = true;
  return true;
}

// A read streams from the read that comes after every slot has had one (at least ovl + 1 reads
// into the file, whose first read is of its unit).
bool Streams(UringImpl* u, uint64_t offset) {
  return offset >= static_cast<uint64_t>(u->firstLen) * u->slots.size();
}

void UringBegin(void* impl, FileHandle, bool direct, uint32_t unit) {
  auto* u = static_cast<UringImpl*>(impl);
  u->cached = !direct;
  u->firstLen = unit;
}

// A read from the page cache is copied by the submitting thread itself unless it is handed to
// the kernel's workers, which then copy the reads in flight in parallel while this thread
// digests. That pays only once a file streams, and never for direct reads, which the device
// serves anyway. It also needs enough reads in flight to cover the workers' wake-ups and the
// digest's reading of data another core copied: with 8 slots the thread's own copy is faster,
// from 16 on the workers are (bench/RESULTS.md).
constexpr size_t kAsyncMinSlots = 16;

bool WantAsync(UringImpl* u, bool streams) {
  return streams && u->slots.size() >= kAsyncMinSlots && u->cached;
}

// Files one completion in its slot. A read that came back short of what it wants (and not at
// the end of the file) is continued for the rest of its window, on the same ring.
void FileCompletion(UringImpl* u, io_uring_cqe* cqe) {
  uint64_t tag = io_uring_cqe_get_data64(cqe);
  int32_t res = cqe->res;
  if (tag == kIgnoredTag) return;
  const uint32_t slot = static_cast<uint32_t>(tag);
  if (slot >= u->slots.size()) return;
  UringSlot& s = u->slots[slot];
  if (s.state != SlotState::InFlight || TagOf(slot, s) != tag) return;  // left over
  if (res > 0) {
    s.got += static_cast<uint32_t>(res);
    if (s.got < s.want && s.got < s.len) {
      if (io_uring_sqe* sqe = GetSqe(u, s.ring)) {
        PrepRead(sqe, slot, s);
        int r = io_uring_submit(&u->rings[s.ring].ring);
        if (r >= 0) return;  // still in flight
        Neutralize(sqe);
        res = r;
      } else {
        res = -EBUSY;
      }
    }
  }
  s.state = SlotState::Complete;
  s.res = res < 0 ? res : 0;
}

ReadStart UringStart(void* impl, FileHandle file, uint32_t slot, void* buf, uint32_t len,
                     uint32_t want, uint64_t offset, uint32_t*, int* err) {
  auto* u = static_cast<UringImpl*>(impl);
  const bool streams = Streams(u, offset);
  const uint8_t index =
      streams && u->consumer == Consumer::Slow && SetUpThreadRing(u) ? kThreadRing : kOwnRing;
  io_uring_sqe* sqe = GetSqe(u, index);
  if (!sqe) {
    *err = EBUSY;
    return ReadStart::Failed;
  }
  UringSlot& s = u->slots[slot];
  s = UringSlot{};
  s.state = SlotState::Queued;
  s.want = want;
  s.len = len;
  s.gen = u->nextGen++;
  s.offset = offset;
  s.buf = static_cast<char*>(buf);
  s.file = file;
  s.sqe = sqe;
  s.ring = index;
  s.async = WantAsync(u, streams);
  PrepRead(sqe, slot, s);
  ++u->rings[index].queued;
  return ReadStart::Pending;
}

bool UringWait(void* impl, FileHandle, uint32_t slot, uint32_t* got, int* err) {
  auto* u = static_cast<UringImpl*>(impl);
  SubmitAll(u);
  UringSlot& s = u->slots[slot];
  while (s.state == SlotState::InFlight) {
    io_uring_cqe* cqe = nullptr;
    io_uring* ring = &u->rings[s.ring].ring;
    int r = io_uring_wait_cqe(ring, &cqe);
    if (r == -EINTR) continue;
    if (r < 0) {
      *err = -r;
      return false;  // still in flight: the caller waits for it again
    }
    FileCompletion(u, cqe);
    io_uring_cqe_seen(ring, cqe);
  }
  if (s.state != SlotState::Complete) {
    *err = EINVAL;  // nothing was started for this slot, or it was already waited for
    return false;
  }
  s.state = SlotState::Idle;
  *got = s.got;
  if (s.res < 0) {
    *err = -s.res;
    return false;
  }
  return true;
}

void UringCancel(void* impl, FileHandle file) {
  auto* u = static_cast<UringImpl*>(impl);
  SubmitAll(u);
  bool any[2] = {false, false};
  for (uint32_t i = 0; i < u->slots.size(); ++i) {
    const UringSlot& s = u->slots[i];
    if (s.state != SlotState::InFlight || s.file != file) continue;
    io_uring_sqe* sqe = GetSqe(u, s.ring);
    if (!sqe) continue;
    io_uring_prep_cancel64(sqe, TagOf(i, s), 0);
    io_uring_sqe_set_data64(sqe, kIgnoredTag);
    any[s.ring] = true;
  }
  for (uint8_t index : {kOwnRing, kThreadRing}) {
    if (any[index]) io_uring_submit(&u->rings[index].ring);
  }
}

void UringTeardown(void* impl) {
  auto* u = static_cast<UringImpl*>(impl);
  for (Ring& g : u->rings) {
    if (g.ready) io_uring_queue_exit(&g.ring);
  }
  delete u;
}

const ReadOps kUringOps = {"io_uring",  UringStart,    UringWait,
                           UringCancel, UringTeardown, UringBegin};

bool OpenUring(Reader* reader, uint32_t slots, Consumer consumer, int* err) {
  auto* u = new UringImpl;
  unsigned entries = slots < 4096 ? slots : 4096;
  if (entries == 0) entries = 1;
  // One entry more than there are slots: room for the no-op that lets the kernel batch.
  u->entries = entries + 1;
  int r = io_uring_queue_init(u->entries, &u->rings[kOwnRing].ring, 0);
  if (r < 0) {
    *err = -r;
    delete u;
    return false;
  }
  u->rings[kOwnRing].ready = true;
  u->consumer = consumer;
  u->slots.resize(slots);
  reader->ops = &kUringOps;
  reader->impl = u;
  return true;
}

}  // namespace

ReaderKind ReaderKindFromEnv() {
  const char* v = getenv("ZYVREL_IO");
  if (v && strcmp(v, "sync") == 0) return ReaderKind::Sync;
  if (v && strcmp(v, "uring") == 0) return ReaderKind::Uring;
  if (v && strcmp(v, "map") == 0) return ReaderKind::Map;
  return ReaderKind::Auto;
}

bool OpenReader(Reader* reader, uint32_t slots, ReaderKind kind, Consumer consumer, int* err) {
  *reader = Reader{};
  if (kind != ReaderKind::Sync && OpenUring(reader, slots, consumer, err)) return true;
  if (kind == ReaderKind::Uring) return false;
  auto* s = new SyncImpl;
  s->got.resize(slots);
  reader->ops = &kSyncOps;
  reader->impl = s;
  return true;
}

void SetConsumer(Reader* reader, Consumer consumer) {
  if (reader->ops == &kUringOps) static_cast<UringImpl*>(reader->impl)->consumer = consumer;
}

void CloseReader(Reader* reader) {
  if (reader->ops) reader->ops->teardown(reader->impl);
  *reader = Reader{};
}

}  // namespace zyvrel::platform
