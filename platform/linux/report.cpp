// Linux back end of the crash report's services: the helper start from a fatal-signal handler
// (_Fork, execve, waitpid, the hand-over in a pipe), the question through zenity, kdialog or
// /dev/tty, the files shown by ShowItems over sd-bus or the folder by xdg-open, and whole-file
// reads. RunHelperExec runs in signal context; the rest runs in
// the helper process, in normal context.
#include "platform/report.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/native.h"
#include "platform/linux/ondemand.h"
#include "platform/scope.h"

extern char** environ;

namespace zyvrel::platform {

namespace {

// The prepared helper start, written by PrepareHelperExec and read by RunHelperExec.
char HelperPath[PATH_MAX];
char HelperArgs[kHelperMaxArgs][kHelperArgBytes];
char* HelperArgv[kHelperMaxArgs + 1];
int HelperArgc = 0;
std::atomic<bool> HelperReady{false};

// n in decimal into out (room for 11 bytes). Signal context.
void FormatDecimal(int n, char* out) {
  char digits[12];
  int len = 0;
  unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
  do {
    digits[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < len; ++i) out[i] = digits[len - 1 - i];
  out[len] = 0;
}

enum class ShowResult { Shown, Missing, Failed };

constexpr uint64_t kBusCallMicroseconds = 10 * 1000 * 1000;
constexpr int kFolderOpenerWaitMs = 5000;

bool HasGraphicalSession() {
  const char* x = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// The full path of a program found in the absolute folders of PATH (the system's default search
// path when PATH is unset); empty when none holds an executable regular file of that name.
// Relative entries are skipped, so the current folder is never searched.
std::string FindOnPath(const char* name) {
  std::string path;
  if (const char* env = getenv("PATH")) {
    path = env;
  } else {
    const size_t n = confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Starts argv[0] with argv (no shell) and the standard streams on the null device; a new
// session when detach is set. The process id, or -1.
pid_t Spawn(const char* const* argv, bool detach) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  ScopeExit dropActions([&actions] { posix_spawn_file_actions_destroy(&actions); });
  if (posix_spawnattr_init(&attr) != 0) return -1;
  ScopeExit dropAttr([&attr] { posix_spawnattr_destroy(&attr); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (detach) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ) != 0) {
    return -1;
  }
  return pid;
}

// The exit code of a process that ended normally; -1 when it was killed or cannot be waited for.
int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv to its end, without a time limit; its exit code, or -1.
int RunToEnd(const char* const* argv) {
  const pid_t pid = Spawn(argv, false);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCodeOf(status);
}

bool WriteText(int fd, const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    const ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One line from fd (its first cap - 1 bytes kept, the rest read and dropped); false at end of
// input or on an error before a line feed.
bool ReadLine(int fd, char* line, size_t cap) {
  size_t n = 0;
  for (;;) {
    char c;
    const ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      line[n] = 0;
      return false;
    }
    if (c == '\n') break;
    if (n + 1 < cap) line[n++] = c;
  }
  line[n] = 0;
  return true;
}

bool IsYes(const char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r')) --n;
  return (n == 1 && (line[0] | 0x20) == 'y') || (n == 3 && strncasecmp(line, "yes", 3) == 0);
}

// The libsystemd functions used here, typed as sd-bus.h declares them.
struct BusApi {
  decltype(&::sd_bus_open_user) bus_open_user = nullptr;
  decltype(&::sd_bus_flush_close_unref) bus_flush_close_unref = nullptr;
  decltype(&::sd_bus_set_method_call_timeout) bus_set_method_call_timeout = nullptr;
  decltype(&::sd_bus_message_new_method_call) bus_message_new_method_call = nullptr;
  decltype(&::sd_bus_message_unref) bus_message_unref = nullptr;
  decltype(&::sd_bus_message_append_strv) bus_message_append_strv = nullptr;
  decltype(&::sd_bus_message_append) bus_message_append = nullptr;
  decltype(&::sd_bus_call) bus_call = nullptr;
  decltype(&::sd_bus_error_free) bus_error_free = nullptr;
  decltype(&::sd_bus_error_is_set) bus_error_is_set = nullptr;
  decltype(&::sd_bus_error_has_name) bus_error_has_name = nullptr;
};

// libsystemd, loaded on the first call; null when it cannot be.
const BusApi* Bus() {
  static const BusApi* const api = []() -> const BusApi* {
    static BusApi a;
    void* lib = OpenOnDemand("libsystemd.so.0");
    if (!lib) return nullptr;
    const bool ok =
        BindOnDemand(lib, "sd_bus_open_user", &a.bus_open_user) &&
        BindOnDemand(lib, "sd_bus_flush_close_unref", &a.bus_flush_close_unref) &&
        BindOnDemand(lib, "sd_bus_set_method_call_timeout", &a.bus_set_method_call_timeout) &&
        BindOnDemand(lib, "sd_bus_message_new_method_call", &a.bus_message_new_method_call) &&
        BindOnDemand(lib, "sd_bus_message_unref", &a.bus_message_unref) &&
        BindOnDemand(lib, "sd_bus_message_append_strv", &a.bus_message_append_strv) &&
        BindOnDemand(lib, "sd_bus_message_append", &a.bus_message_append) &&
        BindOnDemand(lib, "sd_bus_call", &a.bus_call) &&
        BindOnDemand(lib, "sd_bus_error_free", &a.bus_error_free) &&
        BindOnDemand(lib, "sd_bus_error_is_set", &a.bus_error_is_set) &&
        BindOnDemand(lib, "sd_bus_error_has_name", &a.bus_error_has_name);
    return ok ? &a : nullptr;
  }();
  return api;
}

bool IsMissingServiceError(const sd_bus_error* error) {
  static const char* const kMissing[] = {
      SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_METHOD,
      SD_BUS_ERROR_UNKNOWN_OBJECT,  SD_BUS_ERROR_UNKNOWN_INTERFACE,
  };
  for (const char* name : kMissing) {
    if (Bus()->bus_error_has_name(error, name)) return true;
  }
  return false;
}

}  // namespace

bool PrepareHelperExec(const char* path, const char* const* argv, int argc) {
  HelperReady.store(false);
  if (!path || strlen(path) >= sizeof HelperPath || argc < 1 || argc > kHelperMaxArgs - 1) {
    return false;
  }
  for (int i = 0; i < argc; ++i) {
    if (!argv[i] || strlen(argv[i]) >= static_cast<size_t>(kHelperArgBytes)) return false;
  }
  strcpy(HelperPath, path);
  for (int i = 0; i < argc; ++i) {
    strcpy(HelperArgs[i], argv[i]);
    HelperArgv[i] = HelperArgs[i];
  }
  HelperArgc = argc;
  HelperArgv[argc] = HelperArgs[argc];  // the hand-over's descriptor, written at the start
  HelperArgv[argc + 1] = nullptr;
  HelperReady.store(true);
  return true;
}

int RunHelperExec(const void* handover, size_t n) {
  if (!HelperReady.load() || n > static_cast<size_t>(kHelperHandoverBytes)) return -1;
  const int savedErrno = errno;
  int result = -1;
  // The hand-over is written whole before the start (it is far below the pipe's capacity) and
  // the write end closed, so the helper reads it without waiting and then sees the end.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    errno = savedErrno;
    return -1;
  }
  const bool handed = write(fds[1], handover, n) == static_cast<ssize_t>(n);
  close(fds[1]);
  if (handed) {
    FormatDecimal(fds[0], HelperArgs[HelperArgc]);
    const pid_t pid = _Fork();  // unlike fork(), safe in a signal handler: no atfork handlers
    if (pid == 0) {
      // The handler runs with the fault's signal blocked, and the mask survives execve.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      fcntl(fds[0], F_SETFD, 0);  // the one descriptor the helper inherits
      execve(HelperPath, HelperArgv, environ);
      _exit(127);
    }
    close(fds[0]);
    if (pid > 0) {
      int status = 0;
      pid_t done;
      do {
        done = waitpid(pid, &status, 0);
      } while (done < 0 && errno == EINTR);
      if (done == pid) result = status;
    }
  } else {
    close(fds[0]);
  }
  errno = savedErrno;
  return result;
}

int TakeHelperHandover(const char* word, void* buf, size_t cap) {
  if (!word || !*word || strlen(word) > 9) return -1;
  int fd = 0;
  for (const char* p = word; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    fd = fd * 10 + (*p - '0');
  }
  // Never one of the standard streams, and only a pipe: a number typed by hand that names
  // another open file is refused without reading it.
  struct stat st;
  if (fd <= STDERR_FILENO || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  ScopeExit closePipe([fd] { close(fd); });
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return -1;
  ssize_t got;
  do {
    got = read(fd, buf, cap);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? static_cast<int>(got) : -1;
}

namespace {

Answer AskWithDialog(const char* title, const char* text) {
  if (!HasGraphicalSession()) return Answer::Unavailable;
  // Each text is one argument of its own, and the "--opt=value" form keeps a value that starts
  // with '-' from being read as an option.
  const std::string titleArg = std::string("--title=") + title;
  const std::string textArg = std::string("--text=") + text;
  if (const std::string zenity = FindOnPath("zenity"); !zenity.empty()) {
    // --no-markup: a path holding '<' or '&' is shown as it is, not as Pango markup.
    const char* argv[] = {zenity.c_str(),   "--question",    "--no-markup",
                          titleArg.c_str(), textArg.c_str(), nullptr};
    const int rc = RunToEnd(argv);
    if (rc == 0) return Answer::Yes;
    if (rc == 1) return Answer::No;
  }
  if (const std::string kdialog = FindOnPath("kdialog"); !kdialog.empty()) {
    // kdialog takes a text as rich text only when its first line holds a tag; the question's
    // first line is fixed plain text.
    const char* argv[] = {kdialog.c_str(), "--title", title, "--yesno", text, nullptr};
    const int rc = RunToEnd(argv);
    if (rc == 0) return Answer::Yes;
    if (rc == 1) return Answer::No;
  }
  return Answer::Unavailable;
}

Answer AskOnTerminal(const char* text) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Answer::Unavailable;
  ScopeExit closeTty([fd] { close(fd); });
  // A process outside the terminal's foreground would be stopped by its first read or mode
  // change; with SIGTTIN and SIGTTOU ignored those fail instead, so nothing can hang here.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldTtin, oldTtou;
  sigaction(SIGTTIN, &ignore, &oldTtin);
  sigaction(SIGTTOU, &ignore, &oldTtou);
  ScopeExit restoreSignals([&] {
    sigaction(SIGTTIN, &oldTtin, nullptr);
    sigaction(SIGTTOU, &oldTtou, nullptr);
  });
  if (tcgetpgrp(fd) != getpgrp()) return Answer::Unavailable;

  // The crashed program may have left the terminal without line editing or echo (a crash while
  // it waited for a key): ask in the usual line mode and put the old mode back afterwards.
  termios saved;
  const bool haveMode = tcgetattr(fd, &saved) == 0;
  if (haveMode) {
    termios ask = saved;
    ask.c_lflag |= ICANON | ECHO | ECHOE | ECHOK;
    ask.c_iflag |= ICRNL;
    ask.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
    tcsetattr(fd, TCSANOW, &ask);
  }
  ScopeExit restoreMode([&] {
    if (haveMode) tcsetattr(fd, TCSANOW, &saved);
  });
  // Keys typed before the question was shown do not answer it.
  tcflush(fd, TCIFLUSH);
  if (!WriteText(fd, text) || !WriteText(fd, "\n[y/N] ")) return Answer::No;
  char line[16];
  if (!ReadLine(fd, line, sizeof line)) {
    WriteText(fd, "\n");
    return Answer::No;
  }
  return IsYes(line) ? Answer::Yes : Answer::No;
}

ShowResult ShowItemsOnSessionBus(const char* const* uris, int count) {
  if (!Bus()) return ShowResult::Missing;  // libsystemd is not installed
  sd_bus* bus = nullptr;
  if (Bus()->bus_open_user(&bus) < 0) return ShowResult::Missing;
  ScopeExit closeBus([bus] { Bus()->bus_flush_close_unref(bus); });
  Bus()->bus_set_method_call_timeout(bus, kBusCallMicroseconds);
  sd_bus_message* call = nullptr;
  if (Bus()->bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1",
                                         "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems") < 0) {
    return ShowResult::Failed;
  }
  ScopeExit dropCall([call] { Bus()->bus_message_unref(call); });
  std::vector<char*> list;
  for (int i = 0; i < count; ++i) list.push_back(const_cast<char*>(uris[i]));
  list.push_back(nullptr);
  if (Bus()->bus_message_append_strv(call, list.data()) < 0 ||
      Bus()->bus_message_append(call, "s", "") < 0) {
    return ShowResult::Failed;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ScopeExit dropError([&error] { Bus()->bus_error_free(&error); });
  sd_bus_message* reply = nullptr;
  const int r = Bus()->bus_call(bus, call, 0, &error, &reply);
  Bus()->bus_message_unref(reply);
  if (r >= 0) return ShowResult::Shown;
  // No error name: the connection itself failed, as when the bus went away.
  if (!Bus()->bus_error_is_set(&error) || IsMissingServiceError(&error)) {
    return ShowResult::Missing;
  }
  return ShowResult::Failed;
}

bool OpenFolderOnDesktop(const char* folder) {
  // Without a graphical session xdg-open would fall back to a text browser on the terminal.
  if (!HasGraphicalSession()) return false;
  const std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) return false;
  const char* argv[] = {opener.c_str(), folder, nullptr};
  const pid_t pid = Spawn(argv, true);
  if (pid < 0) return false;
  // xdg-open normally hands the folder on and ends at once; one that stays (the file manager
  // itself, started in its place) is left running.
  for (int waited = 0; waited < kFolderOpenerWaitMs; waited += 50) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitCodeOf(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    const timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// Units that stand for one byte of a name that was not UTF-8 (the lossless codec's escapes).
constexpr wchar_t kEscapeFirst = 0xDC80;
constexpr wchar_t kEscapeLast = 0xDCFF;

std::string NativeBytes(const wchar_t* text) {
  const int n = WideToUtf8(text, nullptr, 0);
  if (n <= 0) return {};
  std::string bytes(static_cast<size_t>(n), '\0');
  if (WideToUtf8(text, bytes.data(), n) <= 0) return {};
  bytes.resize(static_cast<size_t>(n - 1));
  return bytes;
}

}  // namespace

std::string DisplayText(const wchar_t* text) {
  std::wstring shown;
  for (const wchar_t* p = text; p && *p; ++p) {
    const wchar_t c = *p;
    if (c == L'\r') {
      shown += L'\n';
      if (p[1] == L'\n') ++p;
    } else if (c >= kEscapeFirst && c <= kEscapeLast) {
      shown += L'\xFFFD';
    } else if ((c < 0x20 && c != L'\n' && c != L'\t') || (c >= 0x7F && c < 0xA0)) {
      shown += L'?';
    } else {
      shown += c;
    }
  }
  return NativeBytes(shown.c_str());
}

std::string FileUri(const wchar_t* path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char b : NativeBytes(path)) {
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      uri += static_cast<char>(b);
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 15];
    }
  }
  return uri;
}

Answer AskYesNo(const wchar_t* title, const wchar_t* text) {
  const std::string shownTitle = DisplayText(title);
  const std::string shownText = DisplayText(text);
  const Answer answer = AskWithDialog(shownTitle.c_str(), shownText.c_str());
  if (answer != Answer::Unavailable) return answer;
  return AskOnTerminal(shownText.c_str());
}

bool ShowFilesInFolder(const wchar_t* folder, const wchar_t* const* names, int count, bool) {
  if (!folder || !folder[0]) return false;
  const std::string dir = NativeBytes(folder);
  std::vector<std::string> uris;
  for (int i = 0; i < count; ++i) {
    if (!names[i]) continue;
    std::wstring joined = folder;
    if (joined.back() != L'/') joined += L'/';
    joined += names[i];
    if (joined.size() >= PATH_MAX) continue;
    uris.push_back(FileUri(joined.c_str()));
  }
  // Each way decides, unless the system lacks it: the file manager's ShowItems, then the folder
  // opened on the desktop.
  if (!uris.empty()) {
    std::vector<const char*> list;
    for (const std::string& uri : uris) list.push_back(uri.c_str());
    const ShowResult bus = ShowItemsOnSessionBus(list.data(), static_cast<int>(list.size()));
    if (bus != ShowResult::Missing) return bus == ShowResult::Shown;
  }
  return OpenFolderOnDesktop(dir.c_str());
}

bool CodeSignatureVerifies(const wchar_t*) {
  return false;
}

bool ReadWholeFile(const wchar_t* path, uint64_t maxBytes, std::vector<uint8_t>* out) {
  NativePath native(path);
  if (!native.ok) return false;
  // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a writer.
  const int fd = open(native.bytes, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  ScopeExit closeFile([fd] { close(fd); });
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    return false;
  }
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[16384];
  for (;;) {
    const ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    // The file may have grown since fstat.
    if (data.size() + static_cast<size_t>(r) > maxBytes) return false;
    data.insert(data.end(), chunk, chunk + r);
  }
  *out = std::move(data);
  return true;
}

}  // namespace zyvrel::platform
