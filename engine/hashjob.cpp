// The file hasher and its read pipeline.
#include "engine/hashjob.h"

#include "engine/digestfan.h"
#include "engine/progress.h"
#include "platform/scope.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

HashJob::~HashJob() {
  TearDownJob(*this);
}

// The pipeline's failure lines, one wording for every reader of a file.
std::wstring ReadStartFailure(int err, const wchar_t* name) {
  return FmtWStr(L"ReadFile err (%d) in \"%ls\"\n", err, name);
}

namespace {

std::wstring ReadWaitFailure(int err, const wchar_t* name) {
  return FmtWStr(L"ReadFileWait err (%d) in \"%ls\"\n", err, name);
}

std::wstring ReadSizeFailure(uint64_t done, uint64_t size, const wchar_t* name) {
  return FmtWStr(L"read size err (%lld of %lld) in \"%ls\"\n", static_cast<long long>(done),
                 static_cast<long long>(size), name);
}

// A file written, cut, grown or replaced between its open and the end of its reads: its digest
// would be of neither version.
bool ChangedWhileRead(platform::FileHandle fd, const platform::OpenedFile& opened) {
  platform::FileStamp now;
  return opened.stamped && platform::StampOf(fd, &now) && !(now == opened.stamp);
}

std::wstring ChangedFailure(const wchar_t* name) {
  return FmtWStr(L"\"%ls\" changed while it was read\n", name);
}

// A read of len bytes asks for whole direct-I/O blocks.
uint32_t RequestFor(uint32_t len) {
  return (len + (kRequestAlign - 1)) & ~(kRequestAlign - 1);
}

}  // namespace

void SetUpJob(HashJob& job, HashAlgo algo, uint32_t flags, uint32_t ioUnit, uint32_t ovl,
              platform::ReaderKind kind, bool oneOfMany) {
  job.tree.reset();  // its windows are the old buffer's
  job.treeOn = false;
  job.flags = flags;
  job.mapFiles = kind == platform::ReaderKind::Auto  ? MapFiles::Cached
                 : kind == platform::ReaderKind::Map ? MapFiles::All
                                                     : MapFiles::None;
  job.ioUnit = ioUnit ? ioUnit : kDefaultIoUnit;
  job.files = 0;
  job.ovl = ovl ? ovl : kDefaultOvl;
  job.bytes = 0;
  job.digest.Init(algo);
  uint64_t total = static_cast<uint64_t>(job.ovl) * job.ioUnit;
  if (total > 0xFFFFFFFFull || !job.buf.Alloc(static_cast<uint32_t>(total))) return;
  job.slots.resize(job.ovl);
  for (uint32_t i = 0; i < job.ovl; ++i) {
    job.slots[i].data = job.buf.base + static_cast<uint64_t>(i) * job.ioUnit;
  }
  const AlgoRow* row = FindAlgo(algo);
  const platform::Consumer consumer =
      oneOfMany || (row && row->fast) ? platform::Consumer::Fast : platform::Consumer::Slow;
  int err = 0;
  platform::OpenReader(&job.reader, job.ovl, kind, consumer, &err);
}

bool JobCanRead(const HashJob& job) {
  return job.buf.base && job.slots.size() == job.ovl && job.reader.ops;
}

void TearDownJob(HashJob& job) {
  // The reader goes first: nothing may still target the buffer when it is released.
  job.fan.reset();
  job.tree.reset();
  job.treeOn = false;
  platform::CloseReader(&job.reader);
  job.buf.Free();
  job.slots.clear();
  job.slots.shrink_to_fit();
  job.digest.Release();
}

ReadPlan PlanReads(const HashJob& job, uint64_t size) {
  uint32_t u = job.ioUnit;
  uint64_t k = (size + u - 1) / u;
  if (2 * k < job.ovl) {
    for (;;) {
      if (u <= kRequestAlign) break;
      u >>= 1;
      k = (size + u - 1) / u;
      if (2 * k >= job.ovl) break;
    }
  }
  return {u, k < job.ovl ? static_cast<uint32_t>(k) : job.ovl};
}

bool ReadAndDigest(HashJob& job, platform::FileHandle file, uint64_t size, const wchar_t* name,
                   std::wstring* failure, int* failErr, bool direct) {
  int unusedErr = 0;
  if (!failErr) failErr = &unusedErr;
  *failErr = 0;
  const platform::ReadOps& ops = *job.reader.ops;
  void* impl = job.reader.impl;
  const ReadPlan plan = PlanReads(job, size);
  const uint32_t u = plan.unit;
  const uint64_t k = (size + u - 1) / u;
  const uint32_t n = plan.inFlight;
  if (ops.begin) ops.begin(impl, file, direct, u);

  uint64_t issued = 0, completed = 0, done = 0;
  // Every way out waits for what is still in flight, so the caller may close the file and the
  // next file may reuse every window.
  ScopeExit drain([&] {
    for (uint64_t i = completed; i < issued; ++i) {
      ReadSlot& slot = job.slots[i % n];
      if (slot.reqLen == 0) continue;
      uint32_t got = 0;
      int err = 0;
      ops.wait(impl, file, static_cast<uint32_t>(i % n), &got, &err);
      slot.gotLen = got;
      slot.reqLen = 0;
    }
    SettleWindows(job);
  });

  while (completed < k) {
    while (issued < k && issued - completed < n) {
      const uint32_t index = static_cast<uint32_t>(issued % n);
      ReadSlot& slot = job.slots[index];
      // A window that the digests still read is waited for only when nothing else is left to
      // do: until then the reads already done are handed to them, so they run ahead.
      if (!WindowFree(job, index)) {
        if (completed < issued) break;
        FreeWindow(job, index);
      }
      slot.offset = issued * u;
      uint64_t rest = size - slot.offset;
      uint32_t len = rest < u ? static_cast<uint32_t>(rest) : u;
      slot.reqLen = len;
      slot.gotLen = 0;
      const uint32_t request = RequestFor(len);
      uint32_t got = 0;
      int err = 0;
      switch (ops.start(impl, file, index, slot.data, request, len, slot.offset, &got, &err)) {
        case platform::ReadStart::Done:
          slot.reqLen = 0;
          slot.gotLen = got;
          break;
        case platform::ReadStart::Pending:
          break;
        case platform::ReadStart::Failed:
          slot.reqLen = 0;
          ops.cancel(impl, file);
          *failure = ReadStartFailure(err, name);
          *failErr = err;
          return false;
      }
      ++issued;
    }
    // Wait for the oldest read only, then refill its slot at once: up to n reads stay in flight
    // all the time, and the digest still takes them strictly in file order.
    if (completed < issued) {
      const uint32_t index = static_cast<uint32_t>(completed % n);
      ReadSlot& slot = job.slots[index];
      int err = 0;
      uint32_t got = 0;
      bool ok = ops.wait(impl, file, index, &got, &err);
      slot.gotLen = got;
      if (!ok) {
        // The drain waits out the rest, this read included: a wait that failed need not mean
        // that the read is over.
        *failure = ReadWaitFailure(err, name);
        *failErr = err;
        return false;
      }
      TakeWindow(job, index, slot.data, slot.gotLen);
      done += slot.gotLen;
      ++completed;
    }
  }

  if (done == size) {
    job.bytes += done;
    job.files += 1;
    return true;
  }
  *failure = ReadSizeFailure(done, size, name);
  return false;
}

bool ReadUnsized(HashJob& job, platform::FileHandle file, const wchar_t* name, uint64_t* size,
                 std::wstring* failure, int* failErr) {
  ReadSlot& slot = job.slots[0];
  uint64_t done = 0;
  for (;;) {
    uint32_t got = 0;
    int err = 0;
    FreeWindow(job, 0);
    if (!platform::ReadPlain(file, slot.data, job.ioUnit, done, &got, &err)) {
      *failure = ReadStartFailure(err, name);
      *failErr = err;
      return false;
    }
    if (got == 0) break;
    TakeWindow(job, 0, slot.data, got);
    done += got;
  }
  if (done > 0) {
    job.bytes += done;
    job.files += 1;
  }
  *size = done;
  return true;
}

bool WalkSink::Hash(HashJob& job, const WalkFile& file) {
  return HashFile(job, file, *this);
}

bool HashFile(HashJob& job, const WalkFile& file, WalkSink& sink) {
  platform::OpenedFile opened;
  if (!OpenForHash(job, file, sink, &opened)) return false;
  return HashOpened(job, file, &opened, sink);
}

bool OpenForHash(HashJob& job, const WalkFile& file, WalkSink& sink, platform::OpenedFile* opened,
                 OpenRelief* relief) {
  int err = 0;
  for (;;) {
    if (platform::OpenFileForRead(file.path, job.flags & kFlagUseCache, opened, &err)) return true;
    if (!relief || !platform::IsOutOfFiles(err) || !relief->Relieve()) break;
  }
  opened->handle = platform::kInvalidFile;
  const ShownText shown(file.path + file.nameIndex);
  if (err == platform::kErrNotRegularFile) {
    sink.FileFailed(
        file, FmtWStr(L"Can't open \"%ls\" (not a regular file)\n", shown.get()).c_str(), err);
  } else if (platform::IsOutOfFiles(err)) {
    sink.FileFailed(
        file, FmtWStr(L"Can't open \"%ls\" (%d, too many open files)\n", shown.get(), err).c_str(),
        err);
  } else {
    sink.FileFailed(file, FmtWStr(L"Can't open \"%ls\" (%d)\n", shown.get(), err).c_str(), err);
  }
  return false;
}

bool HashOpened(HashJob& job, const WalkFile& file, platform::OpenedFile* opened, WalkSink& sink) {
  const platform::FileHandle fd = opened->handle;
  opened->handle = platform::kInvalidFile;
  ScopeExit closeFile([&] { platform::CloseFile(fd); });
  ReinitDigests(job, file, opened->size);
  const ShownText shown(file.path + file.nameIndex);
  const wchar_t* name = shown.get();
  auto fail = [&](const std::wstring& line, int code) {
    sink.FileFailed(file, line.c_str(), code);
    return false;
  };
  ProgressBegin(job.progress, file.path + file.dispIndex, opened->size);
  ScopeExit progressEnd([&] { ProgressEnd(job.progress); });
  const uint64_t filesBefore = job.files;
  const uint64_t bytesBefore = job.bytes;
  uint64_t size = opened->size;
  if (size == 0 && !opened->direct && JobCanRead(job)) {
    // A file that says it is empty may still have content (the kernel's own files, in /proc and
    // /sys): it is read to its end.
    std::wstring failure;
    int failErr = 0;
    if (!ReadUnsized(job, fd, name, &size, &failure, &failErr)) return fail(failure, failErr);
  } else if (size > 0) {
    // Without a buffer the driver has said why, once; the file fails without a line of its own.
    if (!JobCanRead(job)) return fail(L"", 0);
    if (Verbose) {
      const ReadPlan plan = PlanReads(job, size);
      sink.Note(FmtWStr(L"  io_unit=%lldKB ovl=%lld\n", static_cast<long long>(plan.unit / 1024),
                        static_cast<long long>(plan.inFlight))
                    .c_str(),
                false);
    }
    std::wstring failure;
    int failErr = 0;
    bool mapped = false;
    const bool map =
        !opened->direct && size >= kMapFrom &&
        (job.mapFiles == MapFiles::All || (job.mapFiles == MapFiles::Cached && opened->cached));
    if (map && !MapAndDigest(job, fd, size, name, &failure, &failErr, &mapped)) {
      // A page lost under the mapping is most often that of a file cut short while it was read.
      if (ChangedWhileRead(fd, *opened)) return fail(ChangedFailure(name), platform::kErrChanged);
      return fail(failure, failErr);
    }
    if (!mapped && !ReadAndDigest(job, fd, size, name, &failure, &failErr, opened->direct)) {
      return fail(failure, failErr);
    }
  }
  if (ChangedWhileRead(fd, *opened)) {
    // What was read is of neither version: the file counts as read no more than as hashed.
    SettleWindows(job);
    job.files = filesBefore;
    job.bytes = bytesBefore;
    return fail(ChangedFailure(name), platform::kErrChanged);
  }
  if (opened->stamped) sink.Stamp(file, opened->stamp);
  FinishDigests(job, file, size, sink);
  return true;
}

// ---- reads across files ---------------------------------------------------------------------

ReadAhead::ReadAhead(HashJob& job, size_t capacity)
    : job_(job), entries_(capacity < job.slots.size() ? capacity : job.slots.size()) {}

ReadAhead::~ReadAhead() {
  while (count_ > 0) {
    Entry& e = entries_[first_];
    Drain(e);
    platform::CloseFile(e.opened.handle);
    first_ = (first_ + 1) % entries_.size();
    --count_;
  }
}

bool ReadAhead::Takes(const platform::OpenedFile& opened) const {
  return opened.direct && !entries_.empty() && opened.size > 0 && opened.size <= job_.ioUnit &&
         !Verbose && JobCanRead(job_);
}

// Waits for a read that is still in flight, whatever its outcome: its window and its file may
// be given up only then. A wait that fails need not mean that the read is over, so it is tried
// once more.
void ReadAhead::Drain(Entry& e) {
  for (int tries = 0; tries < 2 && e.inFlight; ++tries) {
    uint32_t got = 0;
    int err = 0;
    e.inFlight = !job_.reader.ops->wait(job_.reader.impl, e.opened.handle, e.slot, &got, &err);
  }
  e.inFlight = false;
}

void ReadAhead::Start(const WalkFile& file, platform::OpenedFile* opened, void* tag) {
  const platform::ReadOps& ops = *job_.reader.ops;
  void* impl = job_.reader.impl;
  const uint32_t index = static_cast<uint32_t>((first_ + count_) % entries_.size());
  Entry& e = entries_[index];
  e = Entry{};
  e.file = file;
  e.opened = *opened;
  opened->handle = platform::kInvalidFile;
  e.tag = tag;
  e.slot = index;
  e.ticket = job_.progress ? job_.progress->ticket : 0;
  ++count_;
  // The slot's window may still be read by the digests of the file before (several at once).
  FreeWindow(job_, index);
  const uint32_t len = static_cast<uint32_t>(e.opened.size);
  const uint32_t request = RequestFor(len);
  if (ops.begin) ops.begin(impl, e.opened.handle, e.opened.direct, request);
  int err = 0;
  uint32_t got = 0;
  switch (ops.start(impl, e.opened.handle, index, job_.slots[index].data, request, len, 0, &got,
                    &err)) {
    case platform::ReadStart::Done:
      e.got = got;
      break;
    case platform::ReadStart::Pending:
      e.inFlight = true;
      break;
    case platform::ReadStart::Failed:
      ops.cancel(impl, e.opened.handle);
      e.startFailed = true;
      e.err = err;
      break;
  }
}

bool ReadAhead::FinishOldest(WalkSink& sink) {
  Entry& e = entries_[first_];
  first_ = (first_ + 1) % entries_.size();
  --count_;
  if (e.inFlight) {
    uint32_t got = 0;
    int err = 0;
    e.inFlight = !job_.reader.ops->wait(job_.reader.impl, e.opened.handle, e.slot, &got, &err);
    e.got = got;
    if (e.inFlight) {
      e.waitFailed = true;
      e.err = err;
      Drain(e);
    }
  }
  // The read is over: whatever the sink does, the file is closed.
  ScopeExit closeFile([&] { platform::CloseFile(e.opened.handle); });
  if (job_.progress) job_.progress->ticket = e.ticket;
  ProgressBegin(job_.progress, e.file.path + e.file.dispIndex, e.opened.size);
  ScopeExit progressEnd([&] { ProgressEnd(job_.progress); });
  const uint64_t size = e.opened.size;
  if (e.startFailed || e.waitFailed || e.got != size) {
    const ShownText shown(e.file.path + e.file.nameIndex);
    const std::wstring line = e.startFailed  ? ReadStartFailure(e.err, shown.get())
                              : e.waitFailed ? ReadWaitFailure(e.err, shown.get())
                                             : ReadSizeFailure(e.got, size, shown.get());
    sink.FileFailed(e.file, line.c_str(), e.err);  // 0 for a file that changed size
    return false;
  }
  if (ChangedWhileRead(e.opened.handle, e.opened)) {
    const ShownText shown(e.file.path + e.file.nameIndex);
    sink.FileFailed(e.file, ChangedFailure(shown.get()).c_str(), platform::kErrChanged);
    return false;
  }
  ReinitDigests(job_, e.file, size);
  TakeWindow(job_, e.slot, job_.slots[e.slot].data, e.got);
  job_.bytes += size;
  job_.files += 1;
  if (e.opened.stamped) sink.Stamp(e.file, e.opened.stamp);
  FinishDigests(job_, e.file, size, sink);
  return true;
}

}  // namespace zyvrel
