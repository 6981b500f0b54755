// Linux back end: standard streams and the terminal.
#include "platform/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/text.h"

namespace zyvrel::platform {

StreamHandle StdOutHandle() {
  return STDOUT_FILENO;
}
StreamHandle StdErrHandle() {
  return STDERR_FILENO;
}

StreamType TypeOf(StreamHandle h) {
  struct stat st;
  if (h < 0 || fstat(h, &st) != 0) return StreamType::Unknown;
  if (S_ISREG(st.st_mode)) return StreamType::Disk;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return StreamType::Pipe;
  return StreamType::Char;
}

bool IsTerminal(StreamHandle h) {
  return h >= 0 && isatty(h) == 1;
}

int TerminalColumns(StreamHandle h) {
  winsize size{};
  if (h < 0 || ioctl(h, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Loops because write may take fewer bytes than asked: with len 10 and a first write of 4, p moves
// on 4 and the remaining 6 go out next. A len of 0 succeeds without a system call.
bool WriteBytes(StreamHandle h, const void* data, int64_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(h, p, static_cast<size_t>(len));
    if (n < 0) {
      // A signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= n;
  }
  return true;
}

// Call it straight after the failure, since any later library call may change errno.
int LastErrorCode() {
  return errno;
}

std::wstring ErrorText(int err) {
  char buf[256];
  // The GNU form returns its text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::wstring out;
  const int need = Utf8ToWide(text, nullptr, 0);
  // The count includes the terminator: a 7-letter ASCII text needs 8 units, and the string is cut
  // back to 7 after the conversion. A count of 1 or less leaves the result empty.
  if (need > 1) {
    out.resize(static_cast<size_t>(need));
    Utf8ToWide(text, out.data(), need);
    out.resize(static_cast<size_t>(need) - 1);
  }
  return out;
}

bool WriteConsoleText(StreamHandle h, const wchar_t* text, int len) {
  if (h < 0 || !isatty(h)) return false;
  // The converter is given no length, so it gets a copy that is sure to end in a zero.
  std::vector<wchar_t> copy(text, text + len);
  copy.push_back(0);
  int need = WideToUtf8(copy.data(), nullptr, 0);
  if (need <= 0) return false;
  std::vector<char> bytes(static_cast<size_t>(need));
  int n = WideToUtf8(copy.data(), bytes.data(), need);
  if (n <= 0) return false;
  // The terminator counted in n is not sent to the terminal.
  return WriteBytes(h, bytes.data(), n - 1);
}

bool IsSoleTerminalProcess() {
  if (!isatty(STDOUT_FILENO)) return false;
  pid_t sid = tcgetsid(STDOUT_FILENO);
  // A session's id is its leader's process id, so a program run from a shell sees the shell's id
  // here and gets false.
  return sid >= 0 && sid == getpid();
}

void WaitForKey() {
  // The key comes from the controlling terminal, wherever standard input points; without one,
  // from standard input.
  const int own = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int fd = own >= 0 ? own : STDIN_FILENO;
  termios saved;
  bool tty = tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios raw = saved;
    // Without ICANON a read returns before Enter is pressed; VMIN 1 and VTIME 0 make it wait,
    // without a time limit, for one byte.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
  }
  char c;
  // Only an interrupted read is repeated; end of input or another error ends the wait.
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  if (tty) tcsetattr(fd, TCSANOW, &saved);
  if (own >= 0) close(own);
}

bool AttachParentConsole() {
  return true;
}

void PrepareStdStreams() {}

void WriteErrorText(const wchar_t* text, int len) {
  std::vector<wchar_t> copy(text, text + len);
  copy.push_back(0);
  const int need = WideToUtf8(copy.data(), nullptr, 0);
  // A count of 1 is the terminator alone, so empty text writes nothing.
  if (need <= 1) return;
  std::vector<char> bytes(static_cast<size_t>(need));
  if (WideToUtf8(copy.data(), bytes.data(), need) > 0)
    WriteBytes(STDERR_FILENO, bytes.data(), need - 1);
}

}  // namespace zyvrel::platform
