// Linux back end: files and paths.
#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/linux/native.h"

namespace zyvrel::platform {

NativePath::NativePath(const wchar_t* path) {
  bytes[0] = 0;
  if (WideToUtf8(path, bytes, sizeof bytes) > 0) {
    ok = true;
  } else {
    bytes[0] = 0;
    err = ENAMETOOLONG;
  }
}

namespace {

// Opens a regular file or block device (never blocking on a FIFO, which is refused); *st gets
// its status.
int OpenChecked(const char* path, int extraFlags, struct stat* st, int* err) {
  // O_NONBLOCK so that a FIFO without a writer cannot block the open; it is refused below.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(path, flags | extraFlags);
  if (fd < 0 && errno == EINVAL && (extraFlags & O_DIRECT)) fd = open(path, flags);
  if (fd < 0) {
    *err = errno;
    // A socket (ENXIO) or a device without a driver is refused for what it is.
    if (stat(path, st) == 0 && !S_ISREG(st->st_mode) && !S_ISBLK(st->st_mode)) {
      *err = kErrNotRegularFile;
    }
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode) && !S_ISBLK(st->st_mode)) {
    close(fd);
    *err = kErrNotRegularFile;
    return -1;
  }
  return fd;
}

bool SizeOf(int fd, const struct stat& st, uint64_t* size, int* err) {
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      *err = errno;
      return false;
    }
    *size = bytes;
    return true;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

// The kernel's page-cache count of a range (cachestat, Linux 6.5 on); its layout is fixed.
struct CacheStatRange {
  uint64_t off;
  uint64_t len;
};
struct CacheStat {
  uint64_t nrCache;
  uint64_t nrDirty;
  uint64_t nrWriteback;
  uint64_t nrEvicted;
  uint64_t nrRecentlyEvicted;
};

// How much of a file may be missing from the page cache for it still to be read from there: a
// sixteenth of its pages. The memory of a machine is taken back from the cache all the time (by
// other programs, or by the host of a virtual machine), so a file read a moment ago is rarely
// there to the last page; reading it all from the device for the few pages lost would be slower
// than any buffered read, and the few pages read through the cache do not flood it.
constexpr uint64_t kMissingShare = 16;

// True when the file's `size` bytes are in the page cache but for at most a sixteenth of its
// pages. Asked of the kernel in one call where it can count them; else by reads that must not
// wait for the device at the first, the middle and the last byte.
bool MostlyCached(int fd, uint64_t size) {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  static std::atomic<bool> noCachestat{false};
  if (!noCachestat.load(std::memory_order_relaxed)) {
    CacheStatRange range{0, size};
    CacheStat cs{};
    if (syscall(SYS_cachestat, fd, &range, &cs, 0) == 0) {
      const uint64_t pages = (size + page - 1) / page;
      return cs.nrCache >= pages - pages / kMissingShare;
    }
    if (errno != ENOSYS && errno != EPERM) return false;
    noCachestat.store(true, std::memory_order_relaxed);
  }
  const uint64_t probes[] = {0, size / 2, size - 1};
  for (uint64_t at : probes) {
    char byte;
    iovec iov{&byte, 1};
    if (preadv2(fd, &iov, 1, static_cast<off_t>(at), RWF_NOWAIT) != 1) return false;
  }
  return true;
}

// From this size on a buffered read tells the kernel that the file is read from start to end,
// which doubles its read-ahead; for a smaller file the call would cost more than it gains.
constexpr uint64_t kSequentialHintFrom = 1 << 20;

}  // namespace

FileHandle OpenForRead(const wchar_t* path, bool useCache, int* err) {
  NativePath native(path);
  if (!native.ok) {
    *err = native.err;
    return kInvalidFile;
  }
  struct stat st;
  const int fd = OpenChecked(native.bytes, useCache ? 0 : O_DIRECT, &st, err);
  return fd < 0 ? kInvalidFile : fd;
}

namespace {

FileStamp StampFrom(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.written = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
              static_cast<uint64_t>(st.st_mtim.tv_nsec);
  s.changed = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
              static_cast<uint64_t>(st.st_ctim.tv_nsec);
  s.id = static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) << 40);
  s.ino = static_cast<uint64_t>(st.st_ino);
  return s;
}

}  // namespace

bool StampOf(FileHandle file, FileStamp* stamp) {
  struct stat st;
  if (fstat(file, &st) != 0) return false;
  *stamp = StampFrom(st);
  return true;
}

bool StampOfPath(const wchar_t* path, FileStamp* stamp) {
  NativePath native(path);
  struct stat st;
  if (!native.ok || stat(native.bytes, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *stamp = StampFrom(st);
  return true;
}

int64_t StampTimeNanos(uint64_t stampTime) {
  return static_cast<int64_t>(stampTime);
}

bool OpenFileForRead(const wchar_t* path, bool useCache, OpenedFile* out, int* err) {
  *out = OpenedFile{};
  NativePath native(path);
  if (!native.ok) {
    *err = native.err;
    return false;
  }
  struct stat st;
  const int fd = OpenChecked(native.bytes, 0, &st, err);
  if (fd < 0) return false;
  uint64_t size = 0;
  if (!SizeOf(fd, st, &size, err)) {
    close(fd);
    return false;
  }
  out->handle = fd;
  out->size = size;
  out->stamp = StampFrom(st);
  out->stamped = true;
  if ((!useCache && size > 0) || (useCache && size >= kCachedCheckFrom && S_ISREG(st.st_mode))) {
    out->cached = MostlyCached(fd, size);
  }
  if (!useCache && size > 0 && !out->cached) {
    // Bypass the cache for what is not in it; a file system that refuses direct I/O is read
    // through the cache.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && fcntl(fd, F_SETFL, (fl & ~O_NONBLOCK) | O_DIRECT) == 0) out->direct = true;
  }
  if (!out->direct && size >= kSequentialHintFrom) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return true;
}

bool ReadPlain(FileHandle file, void* buf, uint32_t len, uint64_t offset, uint32_t* got, int* err) {
  for (;;) {
    const ssize_t n = pread(file, buf, len, static_cast<off_t>(offset));
    if (n >= 0) {
      *got = static_cast<uint32_t>(n);
      return true;
    }
    if (errno != EINTR) {
      *err = errno;
      return false;
    }
  }
}

bool FileSize(FileHandle file, uint64_t* size, int* err) {
  struct stat st;
  if (fstat(file, &st) != 0) {
    *err = errno;
    return false;
  }
  return SizeOf(file, st, size, err);
}

void CloseFile(FileHandle file) {
  if (file >= 0) close(file);
}

bool IsNameTooLong(int err) {
  return err == ENAMETOOLONG;
}

bool IsMissing(int err) {
  return err == ENOENT;
}

bool IsOutOfFiles(int err) {
  return err == EMFILE || err == ENFILE;
}

bool IsDirectory(const wchar_t* path) {
  NativePath native(path);
  struct stat st;
  return native.ok && stat(native.bytes, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Appends the components of text to out, folding "." and ".." and repeated separators.
void FoldInto(std::vector<wchar_t>& out, const wchar_t* text) {
  const wchar_t* p = text;
  while (*p) {
    while (*p == L'/') ++p;
    const wchar_t* start = p;
    while (*p && *p != L'/') ++p;
    size_t n = static_cast<size_t>(p - start);
    if (n == 0 || (n == 1 && start[0] == L'.')) continue;
    if (n == 2 && start[0] == L'.' && start[1] == L'.') {
      while (out.size() > 1 && out.back() != L'/') out.pop_back();  // drop the last component
      if (out.size() > 1) out.pop_back();                           // and its separator
      continue;
    }
    if (out.back() != L'/') out.push_back(L'/');
    out.insert(out.end(), start, p);
  }
}

}  // namespace

int FullPath(const wchar_t* src, wchar_t* dst, int cap, int* filePart, int* err) {
  *filePart = -1;
  if (!src || !*src) {
    *err = ENOENT;
    return 0;
  }
  std::vector<wchar_t> out;
  out.reserve(256);
  out.push_back(L'/');
  if (src[0] != L'/') {
    std::vector<char> cwd(PATH_MAX);
    if (!getcwd(cwd.data(), cwd.size())) {
      *err = errno;
      return 0;
    }
    std::vector<wchar_t> wcwd(PATH_MAX + 1);
    if (Utf8ToWide(cwd.data(), wcwd.data(), static_cast<int>(wcwd.size())) <= 0) {
      *err = ENAMETOOLONG;
      return 0;
    }
    FoldInto(out, wcwd.data());
  }
  FoldInto(out, src);
  bool trailing = src[wcslen(src) - 1] == L'/';
  if (trailing && out.back() != L'/') out.push_back(L'/');
  if (out.size() + 1 > static_cast<size_t>(cap)) {
    *err = ENAMETOOLONG;
    return 0;
  }
  std::copy(out.begin(), out.end(), dst);
  dst[out.size()] = 0;
  if (out.back() != L'/') {
    size_t slash = out.size();
    while (slash > 0 && out[slash - 1] != L'/') --slash;
    *filePart = static_cast<int>(slash);
  }
  return static_cast<int>(out.size());
}

const bool kLongPathPrefix = false;

}  // namespace zyvrel::platform
