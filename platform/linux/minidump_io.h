// Linux back end, internal to the minidump writer: the bounded dump file writer, reads of this
// process's memory that cannot fault, and bounded readers of /proc files. Signal context: system
// calls and static buffers only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/minidump_format.h"

namespace zyvrel::platform::md {

// The dump file. Appends go through a static buffer and every write names its absolute offset
// (pwrite), so a record reserved early can be filled in later. Offsets stay below the limit;
// a write that fails or would pass the limit makes the file fail for good, and every later call
// then does nothing and returns false.
class DumpFile {
 public:
  void Start(int fd, uint64_t limit);
  uint64_t End() const { return end_; }
  bool Failed() const { return failed_; }

  // Appends n bytes; *at (when given) receives their offset.
  bool Append(const void* data, size_t n, uint64_t* at = nullptr);
  bool AppendZeros(size_t n, uint64_t* at = nullptr);
  // Zeros up to the next multiple of unit.
  bool Align(size_t unit);
  // Overwrites bytes already appended.
  bool WriteAt(uint64_t offset, const void* data, size_t n);
  // Writes out what the buffer holds.
  bool Flush();

 private:
  bool Fail();
  bool WriteOut(uint64_t offset, const void* data, size_t n);

  int fd_ = -1;
  uint64_t end_ = 0;  // the file's logical end
  uint64_t limit_ = 0;
  uint64_t bufStart_ = 0;  // offset of the buffer's first byte
  size_t bufUsed_ = 0;
  bool failed_ = false;
};

// The 32-bit offset of a record; false when the offset does not fit.
bool ToRva(uint64_t offset, uint32_t* rva);

// Appends a record; *location (when given) receives its size and offset.
template <typename T>
bool AppendRecord(DumpFile& out, const T& record, Location* location = nullptr) {
  uint64_t at = 0;
  if (!out.Append(&record, sizeof record, &at)) return false;
  if (!location) return true;
  location->dataSize = SizeOf<T>();
  return ToRva(at, &location->rva);
}

// Appends bytes (UTF-8, or any bytes: each byte of an invalid sequence becomes U+DC80 + byte) as
// a MINIDUMP_STRING: the byte length, the UTF-16 units, a zero unit.
bool AppendString(DumpFile& out, const char* bytes, size_t n, uint32_t* rva);

// Copies size bytes of this process's memory at address to the file; pages that cannot be read
// are written as zeros. False only when the file fails.
bool AppendMemory(DumpFile& out, uint64_t address, uint64_t size);

// Copies the contents of a file (a /proc file: its size is unknown until read) to the dump;
// *location receives where they went. False when the file cannot be opened or the dump fails.
bool AppendFileContents(DumpFile& out, const char* path, Location* location);

// Reads up to n bytes of this process's memory at address into dst without touching it
// directly: the count read, which stops at the first unreadable byte.
size_t ReadSelf(uint64_t address, void* dst, size_t n);
// Closes what ReadSelf may have opened.
void EndReadSelf();

// Reads up to cap bytes of a small file into dst; the count, or -1 when it cannot be opened.
long ReadSmallFile(const char* path, char* dst, size_t cap);

// Lines of a file, read in chunks through a static buffer; a line longer than the buffer is cut
// to the buffer's length and the rest of it skipped.
class LineReader {
 public:
  bool Open(const char* path);
  // The next line (valid until the next call) without its newline; false at the end.
  bool Next(const char** line, size_t* len);
  void Close();
  ~LineReader() { Close(); }

 private:
  bool Fill();

  int fd_ = -1;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;
};

// Small parsers over [*p, end): each moves *p past what it read.
void SkipSpaces(const char** p, const char* end);
bool ParseHex(const char** p, const char* end, uint64_t* value);
bool ParseDecimal(const char** p, const char* end, uint64_t* value);
// Writes the decimal digits of value to dst (no terminator); the count.
size_t FormatDecimal(uint64_t value, char* dst);
// Copies a terminated string into dst at *pos, bounded by cap - 1; keeps dst terminated.
void AppendText(char* dst, size_t cap, size_t* pos, const char* text, size_t n);

// The static work areas, excluded from the dump's memory.
const void* WorkAreaBase();
size_t WorkAreaSize();
// The size of the shared chunk buffer for copies (memory, files).
constexpr size_t kScratchBytes = 64 * 1024;
uint8_t* Scratch();

}  // namespace zyvrel::platform::md
