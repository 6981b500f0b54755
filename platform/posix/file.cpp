// POSIX back end: files and paths.
#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/posix/native.h"

namespace zyvrel::platform {

// WideToUtf8 counts the terminator, so an empty path gives 1 and passes, while 0 means the
// conversion did not fit or failed; bytes is then reset to an empty string, since part of the path
// may already have been written.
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

// The status OpenForRead took of the file it opened last, for FileSize of the same descriptor:
// one fstat per file instead of two. Cleared when that descriptor is closed.
FileHandle StatFile = kInvalidFile;
// Meaningful only while StatFile holds a descriptor.
struct stat StatOfFile;

}  // namespace

FileHandle OpenForRead(const wchar_t* path, bool useCache, int* err) {
  NativePath native(path);
  if (!native.ok) {
    *err = native.err;
    return kInvalidFile;
  }
  // O_NONBLOCK so that a FIFO without a writer cannot block the open; it is refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(native.bytes, flags | (useCache ? 0 : O_DIRECT));
  // A file system without direct I/O rejects O_DIRECT with EINVAL, so the open is tried once more
  // through the page cache.
  if (fd < 0 && errno == EINVAL && !useCache) fd = open(native.bytes, flags);
  struct stat st;
  if (fd < 0) {
    *err = errno;
    // A socket (ENXIO) or a device without a driver is refused for what it is.
    if (stat(native.bytes, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      *err = kErrNotRegularFile;
    }
    return kInvalidFile;
  }
  // The type is checked on the open descriptor, not on the path, so it belongs to the very file
  // that will be read.
  if (fstat(fd, &st) != 0) {
    *err = errno;
    close(fd);
    return kInvalidFile;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    close(fd);
    *err = kErrNotRegularFile;
    return kInvalidFile;
  }
  StatFile = fd;
  StatOfFile = st;
  return fd;
}

// A null path reads standard input, which is left open. Until the open and the directory test
// succeed, out keeps its old contents; after a read error it holds the bytes that arrived before
// it.
bool ReadAllBytes(const wchar_t* path, std::string* out, int* err) {
  int fd = STDIN_FILENO;
  if (path) {
    NativePath native(path);
    if (!native.ok) {
      *err = native.err;
      return false;
    }
    fd = open(native.bytes, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      *err = errno;
      return false;
    }
  }
  struct stat st;
  // A directory opens read-only without error, so it has to be caught here, before out is cleared.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (path) close(fd);
    *err = EISDIR;
    return false;
  }
  out->clear();
  char chunk[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  if (path) close(fd);
  return ok;
}

bool FileSize(FileHandle file, uint64_t* size, int* err) {
  struct stat st;
  // The cached size is the one seen at open. The sign test keeps an invalid negative handle from
  // matching an empty cache.
  if (file >= 0 && file == StatFile) {
    st = StatOfFile;
  } else if (fstat(file, &st) != 0) {
    *err = errno;
    return false;
  }
  // For a block device st_size does not give the capacity, so the driver is asked for it.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(file, BLKGETSIZE64, &bytes) != 0) {
      *err = errno;
      return false;
    }
    *size = bytes;
    return true;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void CloseFile(FileHandle file) {
  // The kernel reuses descriptor numbers; a stale entry would give the next file with this number
  // the old file's size.
  if (file == StatFile) StatFile = kInvalidFile;
  if (file >= 0) close(file);
}

bool IsNameTooLong(int err) {
  return err == ENAMETOOLONG;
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
    // From "/a/b" this leaves "/a", and at the root ".." changes nothing. The leading separator is
    // never popped, which keeps out.back() valid.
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

// Works on the text alone: links are not resolved and the path need not exist. With the current
// directory "/home/u", "../x" gives "/home/x", returns 7 and sets *filePart to 6; "../x/" gives
// "/home/x/" and leaves *filePart at -1.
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
  // FoldInto drops a final separator, so it is put back here.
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
