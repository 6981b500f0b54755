// Linux back end: read-only views of whole files through mmap.
#include "platform/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace zyvrel::platform
