// Linux back end, internal to the minidump writer: the dump file writer, memory reads that cannot
// fault, and the bounded readers of /proc files. Signal context: system calls and the static
// work areas below only.
#include "platform/linux/minidump_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyvrel::platform::md {

namespace {

// Carries bytes from memory and /proc into the dump file, using static buffers because it runs in
// a signal handler. DumpFile gathers appends in one buffer and can still patch bytes it has taken;
// AppendMemory and AppendFileContents feed it through a shared scratch chunk, and LineReader hands
// out lines from a chunk of its own. All of them share Io, so only one dump and one LineReader can
// be active at a time. Start comes first and Flush last, and a failed write sticks: later writes
// return false until the next Start.
constexpr size_t kOutBytes = 64 * 1024;
constexpr size_t kLineBytes = 16 * 1024;
constexpr size_t kPage = 4096;

// Static because a signal handler's stack may be too small for it.
struct IoArea {
  uint8_t out[kOutBytes];          // the dump file's append buffer
  uint8_t scratch[kScratchBytes];  // chunks of memory and files on their way to the dump
  char line[kLineBytes];           // the line reader's chunk
  uint16_t units[512];             // UTF-16 text on its way to the dump
};
IoArea Io;

int SelfMemFd = -1;  // /proc/self/mem, opened when process_vm_readv is refused
bool VmReadRefused = false;

// One pwrite may store fewer bytes than asked, hence the loop. pwrite ignores the file position,
// so patching earlier bytes does not disturb later appends.
ssize_t PwriteAll(int fd, const void* data, size_t n, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A zero count makes no progress; taking it as a failure keeps the loop from spinning.
    if (w == 0) return -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

// One UTF-8 sequence at p (n bytes left): the code point and its length; an invalid byte is
// U+DC80 + byte with length 1.
uint32_t DecodeUtf8(const uint8_t* p, size_t n, size_t* len) {
  const uint8_t b = p[0];
  size_t need = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (b < 0x80) {
    *len = 1;
    return b;
  } else if ((b & 0xe0) == 0xc0) {
    need = 1, cp = b & 0x1f, min = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    need = 2, cp = b & 0x0f, min = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    need = 3, cp = b & 0x07, min = 0x10000;
  }
  // n includes the lead byte, so need must stay below it: a three-byte sequence has need 2 and
  // wants n of at least 3. A stray continuation byte leaves need at 0 and fails here too.
  bool ok = need > 0 && need < n;
  for (size_t i = 1; ok && i <= need; ++i) {
    if ((p[i] & 0xc0) != 0x80) ok = false;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Refuses overlong forms, values past U+10FFFF and encoded surrogates. The bytes c0 80 give 0,
  // below their min of 0x80.
  if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
  if (!ok) {
    *len = 1;
    return 0xdc80 + b;
  }
  *len = need + 1;
  return cp;
}

}  // namespace

// ---- DumpFile

void DumpFile::Start(int fd, uint64_t limit) {
  fd_ = fd;
  end_ = 0;
  limit_ = limit;
  // Between successful calls bufStart_ + bufUsed_ equals end_. WriteAt relies on this to tell
  // bytes in the file from bytes still in the buffer.
  bufStart_ = 0;
  bufUsed_ = 0;
  failed_ = fd < 0;
}

bool DumpFile::Fail() {
  failed_ = true;
  return false;
}

bool DumpFile::WriteOut(uint64_t offset, const void* data, size_t n) {
  if (PwriteAll(fd_, data, n, offset) < 0) return Fail();
  return true;
}

bool DumpFile::Flush() {
  if (failed_) return false;
  if (bufUsed_ > 0 && !WriteOut(bufStart_, Io.out, bufUsed_)) return false;
  bufStart_ = end_;
  bufUsed_ = 0;
  return true;
}

bool DumpFile::Append(const void* data, size_t n, uint64_t* at) {
  if (failed_) return false;
  // Subtracting from the limit avoids an overflow in end_ + n. A block that ends exactly at the
  // limit still fits.
  if (n > limit_ || end_ > limit_ - n) return Fail();
  if (at) *at = end_;
  // With 60000 bytes held, 6000 more would pass 65536, so the held bytes go out first and the new
  // block opens an empty buffer.
  if (bufUsed_ + n > kOutBytes) {
    if (!Flush()) return false;
    if (n >= kOutBytes) {  // large blocks go straight to the file
      if (!WriteOut(end_, data, n)) return false;
      end_ += n;
      bufStart_ = end_;
      return true;
    }
  }
  memcpy(Io.out + bufUsed_, data, n);
  bufUsed_ += n;
  end_ += n;
  return true;
}

bool DumpFile::AppendZeros(size_t n, uint64_t* at) {
  static const uint8_t kZeros[4096] = {};
  if (at) *at = end_;
  while (n > 0) {
    const size_t step = n < sizeof kZeros ? n : sizeof kZeros;
    if (!Append(kZeros, step)) return false;
    n -= step;
  }
  return !failed_;
}

bool DumpFile::Align(size_t unit) {
  // At end_ 13 with unit 4 this gives 3; at 12 the outer remainder turns 4 into 0.
  const size_t pad = static_cast<size_t>((unit - end_ % unit) % unit);
  return AppendZeros(pad);
}

// Replaces bytes already appended and never moves end_. The stream directory depends on it, as its
// entries are known only after their streams are written.
bool DumpFile::WriteAt(uint64_t offset, const void* data, size_t n) {
  if (failed_) return false;
  if (offset > end_ || n > end_ - offset) return Fail();
  const auto* p = static_cast<const uint8_t*>(data);
  // The part before the buffer is already in the file; the rest is still in the buffer.
  if (offset < bufStart_) {
    // A patch may straddle the boundary: with bufStart_ 65536, 12 bytes at offset 65530 put 6 in
    // the file and 6 at the front of the buffer.
    const uint64_t room = bufStart_ - offset;
    const size_t head = room < n ? static_cast<size_t>(room) : n;
    if (!WriteOut(offset, p, head)) return false;
    p += head;
    offset += head;
    n -= head;
  }
  if (n > 0) memcpy(Io.out + (offset - bufStart_), p, n);
  return true;
}

bool ToRva(uint64_t offset, uint32_t* rva) {
  if (offset > UINT32_MAX) return false;
  *rva = static_cast<uint32_t>(offset);
  return true;
}

// Stores a byte length, the UTF-16 text and a zero unit that the length leaves out. The length
// comes first, so the text is decoded twice, once to count and once to write. rva receives the
// offset of the length.
bool AppendString(DumpFile& out, const char* bytes, size_t n, uint32_t* rva) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes);
  // First the length in UTF-16 units, then the units in chunks.
  uint64_t units = 0;
  for (size_t i = 0; i < n;) {
    size_t len = 0;
    units += DecodeUtf8(p + i, n - i, &len) >= 0x10000 ? 2 : 1;
    i += len;
  }
  if (units * 2 > UINT32_MAX - 2) return false;
  uint64_t at = 0;
  if (!out.Align(4)) return false;
  const uint32_t byteLength = static_cast<uint32_t>(units * 2);
  if (!out.Append(&byteLength, sizeof byteLength, &at)) return false;
  size_t used = 0;
  constexpr size_t kCap = sizeof Io.units / sizeof Io.units[0];
  for (size_t i = 0; i < n;) {
    size_t len = 0;
    const uint32_t cp = DecodeUtf8(p + i, n - i, &len);
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 becomes d83d de00: 0xf600 remains after the subtraction, its upper bits give 0x3d
      // and its low ten bits 0x200.
      Io.units[used++] = static_cast<uint16_t>(0xd800 + ((cp - 0x10000) >> 10));
      Io.units[used++] = static_cast<uint16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      Io.units[used++] = static_cast<uint16_t>(cp);
    }
    // Two free units must remain, for a surrogate pair or the final zero, so the 512-unit chunk
    // goes out at 511 or 512.
    if (used + 2 > kCap) {
      if (!out.Append(Io.units, used * 2)) return false;
      used = 0;
    }
  }
  Io.units[used++] = 0;
  if (!out.Append(Io.units, used * 2)) return false;
  return ToRva(at, rva);
}

// ---- memory

size_t ReadSelf(uint64_t address, void* dst, size_t n) {
  if (n == 0) return 0;
  if (!VmReadRefused) {
    // The kernel does the copying, so a bad address yields an error or a short count instead of a
    // second fault inside the handler.
    struct iovec local = {dst, n};
    struct iovec remote = {reinterpret_cast<void*>(address), n};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got >= 0) return static_cast<size_t>(got);
    // Other errors, such as EFAULT, concern this range alone. These three mean the call itself is
    // barred, so reads use /proc/self/mem until EndReadSelf.
    if (errno != EPERM && errno != ENOSYS && errno != EACCES) return 0;
    VmReadRefused = true;
  }
  if (SelfMemFd < 0) SelfMemFd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (SelfMemFd < 0) return 0;
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(SelfMemFd, static_cast<uint8_t*>(dst) + done, n - done,
                              static_cast<off_t>(address + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// Belongs after the last read of a dump; the next dump then tries process_vm_readv first again.
void EndReadSelf() {
  if (SelfMemFd >= 0) close(SelfMemFd);
  SelfMemFd = -1;
  VmReadRefused = false;
}

// Appends exactly size bytes unless writing fails, with zeros for unreadable pages. Dropping a
// page instead would shift all bytes after it away from their addresses.
bool AppendMemory(DumpFile& out, uint64_t address, uint64_t size) {
  while (size > 0) {
    size_t want = size < kScratchBytes ? static_cast<size_t>(size) : kScratchBytes;
    size_t got = ReadSelf(address, Io.scratch, want);
    if (got < want) {
      // Zeros up to the end of the page that could not be read, then go on after it.
      const uint64_t bad = address + got;
      // If a read at 0x1800 yields 0x200 bytes, bad is 0x1a00 and next is 0x2000. Zeros then fill
      // scratch from 0x200 to 0x800, or to want if that is less, and reading resumes after them.
      const uint64_t next = (bad / kPage + 1) * kPage;
      const size_t upto =
          static_cast<size_t>(next - address) < want ? static_cast<size_t>(next - address) : want;
      memset(Io.scratch + got, 0, upto - got);
      got = upto;
    }
    if (!out.Append(Io.scratch, got)) return false;
    address += got;
    size -= got;
  }
  return !out.Failed();
}

// ---- files

bool AppendFileContents(DumpFile& out, const char* path, Location* location) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // /proc files commonly report a size of 0, so the length is measured by how far the dump grew.
  // An empty file succeeds with dataSize 0.
  const uint64_t start = out.End();
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, Io.scratch, kScratchBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!out.Append(Io.scratch, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  close(fd);
  const uint64_t size = out.End() - start;
  if (!ok || size > UINT32_MAX || !ToRva(start, &location->rva)) return false;
  location->dataSize = static_cast<uint32_t>(size);
  return true;
}

// Returns the byte count, or -1 if the file cannot be opened. No terminator is added, and content
// beyond cap is left out silently.
long ReadSmallFile(const char* path, char* dst, size_t cap) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < cap) {
    const ssize_t got = read(fd, dst + done, cap - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  return static_cast<long>(done);
}

bool LineReader::Open(const char* path) {
  Close();
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
  start_ = end_ = 0;
  eof_ = false;
  skipping_ = false;
  return fd_ >= 0;
}

void LineReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Moves the unread tail to the front, so that a line split between two reads becomes whole, then
// adds at most one successful read.
bool LineReader::Fill() {
  if (start_ > 0) {
    memmove(Io.line, Io.line + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (!eof_ && end_ < kLineBytes) {
    const ssize_t got = read(fd_, Io.line + end_, kLineBytes - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      break;
    }
    end_ += static_cast<size_t>(got);
    break;
  }
  return end_ > 0;
}

// The line has no newline and no terminator, and it points into Io.line, so it holds only until
// the next call.
bool LineReader::Next(const char** line, size_t* len) {
  if (fd_ < 0) return false;
  for (;;) {
    char* begin = Io.line + start_;
    const auto* nl = static_cast<const char*>(memchr(begin, '\n', end_ - start_));
    if (skipping_) {  // the rest of a line that was cut
      if (nl) {
        start_ += static_cast<size_t>(nl - begin) + 1;
        skipping_ = false;
        continue;
      }
      // No newline in the buffer means all of it belongs to the cut line.
      start_ = end_ = 0;
      if (eof_ || !Fill()) return false;
      continue;
    }
    if (nl) {
      *line = begin;
      *len = static_cast<size_t>(nl - begin);
      start_ += *len + 1;
      return true;
    }
    // A last line without a newline is still handed out, once.
    if (eof_) {
      if (start_ == end_) return false;
      *line = begin;
      *len = end_ - start_;
      start_ = end_;
      return true;
    }
    if (start_ == 0 && end_ == kLineBytes) {
      // Longer than the buffer: hand out its start; the next call drops the rest.
      *line = begin;
      *len = kLineBytes;
      start_ = end_;
      skipping_ = true;
      return true;
    }
    Fill();
  }
}

// ---- text

void SkipSpaces(const char** p, const char* end) {
  while (*p < end && (**p == ' ' || **p == '\t')) ++*p;
}

// Stops at the first character that is no hex digit and leaves *p there, so "7f00-" gives 0x7f00
// with *p at the dash. Without any digit it returns false and sets value to 0. A 0x prefix is not
// skipped.
bool ParseHex(const char** p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  const char* start = *p;
  while (*p < end) {
    const char c = **p;
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      break;
    }
    v = v * 16 + digit;
    ++*p;
  }
  *value = v;
  return *p > start;
}

bool ParseDecimal(const char** p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  const char* start = *p;
  while (*p < end && **p >= '0' && **p <= '9') {
    v = v * 10 + static_cast<uint64_t>(**p - '0');
    ++*p;
  }
  *value = v;
  return *p > start;
}

// The largest 64-bit value has 20 digits, so dst needs room for up to 20. The digits come out
// lowest first and are reversed; no terminator is written.
size_t FormatDecimal(uint64_t value, char* dst) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < n; ++i) dst[i] = digits[n - 1 - i];
  return n;
}

// Cuts text that does not fit and keeps one byte for the terminator: with cap 4 and *pos 0,
// "abcdef" leaves "abc" and *pos 3. *pos must be below cap on entry.
void AppendText(char* dst, size_t cap, size_t* pos, const char* text, size_t n) {
  if (cap == 0) return;
  for (size_t i = 0; i < n && *pos + 1 < cap; ++i) dst[(*pos)++] = text[i];
  dst[*pos] = '\0';
}

// WriteMinidump excludes this range from the dump, as its contents change while the dump is being
// written.
const void* WorkAreaBase() {
  return &Io;
}
size_t WorkAreaSize() {
  return sizeof Io;
}

}  // namespace zyvrel::platform::md
