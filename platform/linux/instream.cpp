// Linux back end: plain reads of standard input and of named files.
#include "platform/instream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/native.h"

namespace zyvrel::platform {

// Gives callers a read-only byte source, standard input for a null path and the named file
// otherwise, and passes errno back through err when a step fails. A read returns 0 at the end of
// input, so a count below cap does not mean the end.
FileHandle OpenInStream(const wchar_t* path, int* err) {
  int fd = STDIN_FILENO;
  if (path) {
    NativePath native(path);
    if (!native.ok) {
      *err = native.err;
      return kInvalidFile;
    }
    fd = open(native.bytes, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      *err = errno;
      return kInvalidFile;
    }
  }
  struct stat st;
  int failed = fstat(fd, &st) != 0 ? errno : 0;
  // open accepts a directory for reading, so it is refused here instead of at the first read.
  if (failed == 0 && S_ISDIR(st.st_mode)) failed = EISDIR;
  if (failed != 0) {
    *err = failed;
    if (path) close(fd);
    return kInvalidFile;
  }
  return fd;
}

int64_t ReadInStream(FileHandle in, void* buf, size_t cap, int* err) {
  for (;;) {
    const ssize_t n = read(in, buf, cap);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    *err = errno;
    return -1;
  }
}

void CloseInStream(FileHandle in) {
  if (in != STDIN_FILENO && in != kInvalidFile) close(in);
}

}  // namespace zyvrel::platform
