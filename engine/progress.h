// What the hashing threads tell a progress display: per job the file it reads and how far it has
// come, per run the files and bytes done. The byte counter is a relaxed atomic written once per
// read window; the file's name and size are handed over under a lock once per file, which the
// display holds only to copy them. Nothing here waits for the display.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace zyvrel {

class ProgressBoard;

// One job's file in progress.
struct FileProgress {
  std::atomic<uint64_t> done{0};  // bytes of the current file read so far
  // Its place among the files of the run, set by whoever hands the job its file (the workers of
  // a parallel run take files in the walk's order); written and read on the job's own thread.
  uint64_t ticket = 0;
  ProgressBoard* board = nullptr;  // the run's totals

  std::mutex lock;
  std::wstring name;   // under lock: the file's path as shown
  uint64_t size = 0;   // under lock
  uint64_t order = 0;  // under lock: the ticket of the file being read; 0 while none is
};

// Everything a display needs of the shown file and of the run.
struct ProgressView {
  bool active = false;  // a file is being read
  std::wstring name;
  uint64_t size = 0;
  uint64_t done = 0;
  unsigned reading = 0;    // files being read at this moment
  uint64_t filesDone = 0;  // files finished (hashed or failed)
  uint64_t bytesDone = 0;  // their bytes
  uint64_t bytesNow = 0;   // bytesDone and what the files being read have of theirs
};

class ProgressBoard {
 public:
  explicit ProgressBoard(size_t jobs) : slots_(jobs ? jobs : 1) {
    for (FileProgress& slot : slots_) slot.board = this;
  }
  FileProgress& Slot(size_t i) { return slots_[i]; }
  size_t jobs() const { return slots_.size(); }

  std::atomic<uint64_t> filesDone{0};
  std::atomic<uint64_t> bytesDone{0};

  // The oldest file being read (the one whose result line comes next) and the run's totals.
  ProgressView Look();

 private:
  std::deque<FileProgress> slots_;  // a deque: its elements never move
};

// The job's thread: a file of `size` bytes, shown as `name`, begins; and it ends.
void ProgressBegin(FileProgress* slot, const wchar_t* name, uint64_t size);
void ProgressEnd(FileProgress* slot);
// The job's thread: `len` more bytes of the current file have been read.
inline void ProgressAdd(FileProgress* slot, uint32_t len) {
  if (slot)
    slot->done.store(slot->done.load(std::memory_order_relaxed) + len, std::memory_order_relaxed);
}

}  // namespace zyvrel
