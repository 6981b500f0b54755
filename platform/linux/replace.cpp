// Linux back end: a file replaced through a temporary file and rename(2).
#include "platform/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/native.h"

namespace zyvrel::platform {

namespace {

// The same ending that CreateTempBeside spells as a wide literal. RemoveStaleTemps recognises
// leftovers by it, so the two must change together.
constexpr char kTempEnd[] = ".zyvrel-tmp";

// The folder of a path in the kernel's bytes ("." for a bare name) and the name in it.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  // "/data/a.bin" gives "/data" and "a.bin"; "/a.bin" keeps its slash as the folder "/", because
  // an empty folder name could not be opened.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder->assign(1, '.');
    *name = path;
  } else {
    *folder = path.substr(0, slash == 0 ? 1 : slash);
    *name = path.substr(slash + 1);
  }
}

// A rename changes the folder, not the file, so it is sure to survive a power loss only after the
// folder itself is synced.
bool SyncFolderOf(const char* path, int* err) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  // A file system that cannot sync a folder (EINVAL) keeps its renames as it keeps them.
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  if (!ok) *err = errno;
  close(fd);
  return ok;
}

}  // namespace

FileHandle CreateTempBeside(const wchar_t* target, std::wstring* tempPath, int* err) {
  // Beside the target, so that the rename stays within one file system. The process id keeps
  // processes apart: process 812 writes "a.bin.812.zyvrel-tmp" for "a.bin".
  const std::wstring temp =
      std::wstring(target) + L"." + std::to_wstring(getpid()) + L".zyvrel-tmp";
  NativePath native(temp.c_str());
  NativePath old(target);
  if (!native.ok) {
    *err = native.err;
    return kInvalidFile;
  }
  // O_EXCL refuses a name that already exists, so a leftover with this process's id makes the call
  // fail until it is removed.
  const int fd = open(native.bytes, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    *err = errno;
    return kInvalidFile;
  }
  struct stat st;
  // Takes over the old file's permission bits, which the umask would have cut at open. Without an
  // old file the mode from open stays.
  if (old.ok && stat(old.bytes, &st) == 0) fchmod(fd, st.st_mode & 07777);
  *tempPath = temp;
  return fd;
}

bool WriteFully(FileHandle file, const void* data, size_t len, int* err) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = write(file, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncFile(FileHandle file, int* err) {
  if (fsync(file) == 0) return true;
  *err = errno;
  return false;
}

bool CloseWritten(FileHandle file, int* err) {
  // Linux has released the descriptor even on EINTR; a second close could hit one that another
  // thread just opened.
  if (close(file) == 0 || errno == EINTR) return true;
  *err = errno;
  return false;
}

bool ReplaceWith(const wchar_t* temp, const wchar_t* target, int* err) {
  NativePath from(temp);
  NativePath to(target);
  if (!from.ok || !to.ok) {
    *err = ENAMETOOLONG;
    return false;
  }
  if (rename(from.bytes, to.bytes) != 0) {
    *err = errno;
    return false;
  }
  // The target is already replaced here, so a failed folder sync returns false although the
  // temporary name is gone.
  return SyncFolderOf(to.bytes, err);
}

bool RemoveFile(const wchar_t* path) {
  NativePath native(path);
  return native.ok && unlink(native.bytes) == 0;
}

int RemoveStaleTemps(const wchar_t* target) {
  NativePath native(target);
  if (!native.ok) return 0;
  std::string folder, name;
  SplitPath(native.bytes, &folder, &name);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  const std::string head = name + ".";
  const size_t endLen = sizeof kTempEnd - 1;
  int removed = 0;
  while (const dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    // The size test leaves at least one character between head and ending: "a.bin.812.zyvrel-tmp"
    // has 20, less 6 and 11, which leaves "812".
    if (entry.size() <= head.size() + endLen || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - endLen, endLen, kTempEnd) != 0) {
      continue;
    }
    const std::string digits = entry.substr(head.size(), entry.size() - head.size() - endLen);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 only probes: success or EPERM means the process exists, and its file stays.
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    // This process's own name is free to be taken again; another's only once it is gone.
    if (pid != getpid() && (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
      continue;
    }
    if (unlinkat(dirfd(dir), entry.c_str(), 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

}  // namespace zyvrel::platform
