// Linux back end: the kernel's version, the executable's path and load address, the C library's
// folder, dlopen, the locale from the environment, thread ids and the system log.
#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

#include "platform/linux/native.h"
#include "platform/text.h"

namespace zyvrel::platform {

namespace {

// Reads one decimal number at *p and moves past it and one following '.'; 0 when none stands.
uint32_t TakeNumber(const char** p) {
  uint32_t value = 0;
  while (**p >= '0' && **p <= '9') {
    value = value * 10 + static_cast<uint32_t>(**p - '0');
    ++*p;
  }
  if (**p == '.') ++*p;
  return value;
}

// Converts bytes to wide text in dst; the length, or 0 (dst empty) when it does not fit.
int BytesToWide(const char* bytes, wchar_t* dst, int cap) {
  if (cap <= 0) return 0;
  int n = Utf8ToWide(bytes, dst, cap);
  if (n <= 0) {
    dst[0] = 0;
    return 0;
  }
  return n - 1;
}

int FirstObjectBase(dl_phdr_info* info, size_t, void* data) {
  // The first object is the executable; its lowest loaded segment starts its image.
  ElfW(Addr) lowest = ~static_cast<ElfW(Addr)>(0);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
  }
  if (lowest == ~static_cast<ElfW(Addr)>(0)) lowest = 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) lowest &= ~static_cast<ElfW(Addr)>(page - 1);
  *static_cast<const void**>(data) = reinterpret_cast<const void*>(info->dlpi_addr + lowest);
  return 1;  // stop after the first object
}

constexpr const wchar_t* kNoPreloads[1] = {nullptr};

}  // namespace

const int kMaxPathUnits = PATH_MAX;

OsVersionInfo ParseKernelRelease(const char* release) {
  OsVersionInfo v;
  if (!release) return v;
  const char* p = release;
  v.majorVersion = TakeNumber(&p);
  v.minorVersion = TakeNumber(&p);
  v.buildNumber = TakeNumber(&p);
  return v;
}

OsVersionInfo QueryOsVersion() {
  utsname names;
  if (uname(&names) != 0) return OsVersionInfo{};
  return ParseKernelRelease(names.release);
}

int ExecutablePath(wchar_t* dst, int cap) {
  if (cap <= 0) return 0;
  dst[0] = 0;
  char bytes[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", bytes, PATH_MAX);
  if (n <= 0) return 0;
  bytes[n] = 0;
  // A path longer than the buffer is cut, like the system cuts it on Windows.
  const int need = Utf8ToWide(bytes, nullptr, 0);
  if (need <= 0) return 0;
  if (need <= cap) return BytesToWide(bytes, dst, cap);
  wchar_t* whole = new wchar_t[static_cast<size_t>(need)];
  Utf8ToWide(bytes, whole, need);
  wmemcpy(dst, whole, static_cast<size_t>(cap - 1));
  dst[cap - 1] = 0;
  delete[] whole;
  return cap - 1;
}

int SystemLibraryDir(wchar_t* dst, int cap) {
  if (cap <= 0) return 0;
  dst[0] = 0;
  char dir[PATH_MAX] = "/usr/lib";
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) != 0 && info.dli_fname &&
      info.dli_fname[0] == '/') {
    const char* slash = strrchr(info.dli_fname, '/');
    const size_t len = static_cast<size_t>(slash - info.dli_fname);
    if (len > 0 && len < sizeof dir) {
      memcpy(dir, info.dli_fname, len);
      dir[len] = 0;
    }
  }
  return BytesToWide(dir, dst, cap);
}

const void* ExecutableBase() {
  const void* base = nullptr;
  dl_iterate_phdr(&FirstObjectBase, &base);
  return base;
}

LibraryHandle LoadLibraryAt(const wchar_t* path, int* err) {
  NativePath native(path);
  if (!native.ok) {
    *err = native.err;
    return nullptr;
  }
  void* handle = dlopen(native.bytes, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    dlerror();  // drop the message
    // dlopen leaves no dependable errno: the file itself says why. One that opens is there but
    // is no library that loads here.
    const int fd = open(native.bytes, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *err = errno;
    } else {
      struct stat st;
      *err = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : ENOEXEC;
      close(fd);
    }
  }
  return handle;
}

bool RestrictLibrarySearch() {
  return true;
}

std::span<const wchar_t* const> PreloadLibraryNames() {
  return std::span<const wchar_t* const>(kNoPreloads, 0);
}

void ApplyUserLocale() {
  setlocale(LC_CTYPE, "");
  setlocale(LC_MESSAGES, "");
}

void InitUiServices() {}

std::vector<std::wstring> ProgramArguments(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) {
    const int need = Utf8ToWide(argv[i], nullptr, 0);
    std::wstring arg(need > 1 ? static_cast<size_t>(need) : 1, L'\0');
    if (need > 1 && Utf8ToWide(argv[i], arg.data(), need) > 0)
      arg.resize(static_cast<size_t>(need - 1));
    else
      arg.clear();
    args.push_back(std::move(arg));
  }
  return args;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

unsigned OpenFileRoom() {
  constexpr rlim_t kMost = rlim_t{1} << 20;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // Raising the soft limit to the hard one is what a program that opens many files is expected
  // to do; the hard limit stays as the system set it.
  const rlim_t hard = limit.rlim_max == RLIM_INFINITY ? kMost : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < hard) {
    struct rlimit raised = limit;
    raised.rlim_cur = hard;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t soft =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMost ? kMost : limit.rlim_cur;
  // What is open already: every descriptor /proc lists but the listing's own.
  rlim_t open = 3;
  if (DIR* fds = opendir("/proc/self/fd")) {
    open = 0;
    while (const dirent* e = readdir(fds)) {
      if (e->d_name[0] != '.') ++open;
    }
    closedir(fds);
    if (open > 0) --open;
  }
  return soft > open ? static_cast<unsigned>(soft - open) : 0;
}

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(gettid());
}

void DebugChannelWrite(const char* line) {
  syslog(LOG_USER | LOG_DEBUG, "%s", line);
}

}  // namespace zyvrel::platform
