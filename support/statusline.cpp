// The status line. A recursive lock: a writer that puts the line aside may write through another
// writer that does the same (ErrMsg flushes standard output first). The handler of the signals
// that end the process runs in signal context: it reads one atomic, writes with
// platform::WriteBytes (write(2) on POSIX) and re-raises, nothing else.
#include "support/statusline.h"

#include <atomic>
#include <csignal>
#include <iterator>
#include <mutex>

#if ZYVREL_LIBC_WIDTHS
#include <locale.h>
#include <wchar.h>
#endif

#include "platform/console.h"

namespace zyvrel {

namespace {

std::atomic<bool> InUse{false};
std::recursive_mutex Lock;
std::wstring Text;   // what is drawn, or drawn again after a write
int Columns = 0;     // how far the drawn line reaches
bool Shown = false;  // it is on the terminal now
int Width = 0;       // the terminal's columns, as the last SetStatusLine said (0: not known)
// What the signal handler blanks: the drawn line and the "^C" that the terminal echoes behind
// it, within the terminal's width; 0 while no line is on the terminal.
std::atomic<int> SignalBlanks{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in signal context");

void Write(const std::wstring& text) {
  platform::WriteErrorText(text.c_str(), static_cast<int>(text.size()));
}

// Blanks the line from its start, leaving the cursor there.
void EraseLocked() {
  if (!Shown) return;
  Write(L"\r" + std::wstring(static_cast<size_t>(Columns), L' ') + L"\r");
  Shown = false;
  SignalBlanks.store(0);
}

void DrawLocked(int padTo) {
  if (Text.empty()) return;
  // Blanks pad over what a longer line before it left.
  const int pad = padTo > Columns ? padTo - Columns : 0;
  if (pad > 0) Columns = padTo;
  // Set before the line is written: a signal in the middle blanks a line partly drawn.
  const int echoed = Columns + 2;
  SignalBlanks.store(Width > 0 && echoed > Width - 1 ? Width - 1 : echoed);
  Write(L"\r" + Text + std::wstring(static_cast<size_t>(pad), L' '));
  Shown = true;
}

const int kEndSignals[] = {SIGINT, SIGTERM};
using SignalAction = void (*)(int);
SignalAction Before[2] = {SIG_DFL, SIG_DFL};
bool Caught = false;

// Signal context.
extern "C" void EraseAndEnd(int signal) {
  static const char kBlanks[] = "                                                                ";
  constexpr int kRun = static_cast<int>(sizeof kBlanks) - 1;
  int blanks = SignalBlanks.exchange(0);
  if (blanks > 0) {
    const platform::StreamHandle err = platform::StdErrHandle();
    platform::WriteBytes(err, "\r", 1);
    for (; blanks > 0; blanks -= kRun) {
      platform::WriteBytes(err, kBlanks, blanks < kRun ? blanks : kRun);
    }
    platform::WriteBytes(err, "\r", 1);
  }
  // The signal stays blocked until the handler returns, and then ends the process by itself.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

#if ZYVREL_LIBC_WIDTHS
// The widths of UTF-8 text whatever the user's locale is: the terminal is written UTF-8 always,
// and a "C" locale knows no width beyond ASCII. C.UTF-8 is there on every Debian system; where it
// is not, the user's own locale is asked.
locale_t Utf8Locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8;
}

int LibraryColumns(char32_t c) {
  const locale_t utf8 = Utf8Locale();
  const locale_t before = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  const int w = wcwidth(static_cast<wchar_t>(c));
  if (utf8) uselocale(before);
  return w;
}
#else
int LibraryColumns(char32_t) {
  return -1;
}
#endif

bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

int CharColumns(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (IsControl(c)) return 0;
  if (c >= 0xDC80 && c <= 0xDCFF) return 1;
  const int w = LibraryColumns(c);
  return w >= 0 ? w : 2;
}

int TextColumns(std::wstring_view text) {
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char32_t>(text[i]);
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    n += CharColumns(c);
  }
  return n;
}

void EnableStatusLine() {
  InUse.store(true, std::memory_order_release);
}

void SetStatusLine(const std::wstring& text, int columns, int width) {
  std::lock_guard<std::recursive_mutex> hold(Lock);
  const int before = Shown ? Columns : 0;
  Width = width;
  if (text.empty()) {
    EraseLocked();
    Text.clear();
    return;
  }
  Text = text;
  Columns = columns;
  DrawLocked(before);
}

void ClearStatusLine() {
  SetStatusLine(std::wstring(), 0);
}

void EraseStatusLineOnEndSignals() {
  if (Caught) return;
  Caught = true;
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    Before[i] = std::signal(kEndSignals[i], EraseAndEnd);
    if (Before[i] == SIG_IGN) std::signal(kEndSignals[i], SIG_IGN);
    if (Before[i] == SIG_ERR) Before[i] = SIG_DFL;
  }
}

void RestoreEndSignals() {
  if (!Caught) return;
  Caught = false;
  for (size_t i = 0; i < std::size(kEndSignals); ++i) std::signal(kEndSignals[i], Before[i]);
}

StatusAside::StatusAside(bool engage) {
  if (!engage || !InUse.load(std::memory_order_acquire)) return;
  Lock.lock();
  engaged_ = true;
  hadLine_ = Shown;
  EraseLocked();
}

StatusAside::~StatusAside() {
  if (!engaged_) return;
  if (hadLine_) DrawLocked(0);
  Lock.unlock();
}

}  // namespace zyvrel
