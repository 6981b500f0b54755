// Asynchronous reads into fixed slot windows. One back end interface: set up for a number of
// slots, start a read for a slot, wait for a slot's read, cancel, tear down. The POSIX build has
// an io_uring back end and a synchronous pread back end with identical results; tests plug in a
// scripted one through the same table.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace zyvrel::platform {

enum class ReadStart {
  Pending,  // in flight; wait for it
  Done,     // completed at once; *got holds the bytes transferred
  Failed,   // could not be started; *err holds the code
};

struct ReadOps {
  const char* name;
  // Starts a read of len bytes (a multiple of the direct-I/O block) at offset into buf for slot
  // `slot`. `want` is the true length wanted (len may reach past the end of the file); a back end
  // may continue a read that comes back short of want, but never reads past buf + len.
  ReadStart (*start)(void* impl, FileHandle file, uint32_t slot, void* buf, uint32_t len,
                     uint32_t want, uint64_t offset, uint32_t* got, int* err);
  // Waits for the slot's latest read (also one that completed at once) and gives its length.
  bool (*wait)(void* impl, FileHandle file, uint32_t slot, uint32_t* got, int* err);
  // Asks every read still in flight on the file to stop; they must still be waited for.
  void (*cancel)(void* impl, FileHandle file);
  void (*teardown)(void* impl);
  // A new file begins: its reads bypass the system cache (direct) or not, and the first one is
  // `unit` bytes long. Null where the back end has nothing to prepare.
  void (*begin)(void* impl, FileHandle file, bool direct, uint32_t unit);
};

struct Reader {
  const ReadOps* ops = nullptr;
  void* impl = nullptr;
};

// Map: Auto's reader, and every file read through the cache from a mebibyte on is digested from
// a mapping of it whether the cache holds its data or not (Auto maps only those it holds).
enum class ReaderKind { Auto, Uring, Sync, Map };

// How the reads' data is taken, against how fast a disk gives it. A slow consumer (a
// cryptographic digest) is what limits the run, so the reads' own work in the kernel is better
// done off its thread; a fast one (XXH3, XXH64) mostly waits for the disk, and a second thread
// at work beside it only costs.
enum class Consumer { Fast, Slow };

// The kind asked for by the environment: ZYVREL_IO=sync forces the pread back end, =uring the
// io_uring one (no fallback), =map the mappings (Map), anything else Auto.
ReaderKind ReaderKindFromEnv();

// Sets up a reader for `slots` slots: io_uring where it can be set up (Auto falls back to the
// synchronous back end). False only when no back end could be made.
bool OpenReader(Reader* reader, uint32_t slots, ReaderKind kind, Consumer consumer, int* err);
// From the next file on, the reads are arranged for another kind of consumer (a job whose digest
// shares the cores with others' gives up the submission thread a slow digest has on its own).
void SetConsumer(Reader* reader, Consumer consumer);
void CloseReader(Reader* reader);

}  // namespace zyvrel::platform
