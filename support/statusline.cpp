// The status line. A recursive lock: a writer that puts the line aside may write through another
// writer that does the same (ErrMsg flushes standard output first).
#include "support/statusline.h"

#include <atomic>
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

void Write(const std::wstring& text) {
  platform::WriteErrorText(text.c_str(), static_cast<int>(text.size()));
}

// Blanks the line from its start, leaving the cursor there.
void EraseLocked() {
  if (!Shown) return;
  Write(L"\r" + std::wstring(static_cast<size_t>(Columns), L' ') + L"\r");
  Shown = false;
}

void DrawLocked(int padTo) {
  if (Text.empty()) return;
  // Blanks pad over what a longer line before it left.
  const int pad = padTo > Columns ? padTo - Columns : 0;
  Write(L"\r" + Text + std::wstring(static_cast<size_t>(pad), L' '));
  if (pad > 0) Columns = padTo;
  Shown = true;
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

void SetStatusLine(const std::wstring& text, int columns) {
  std::lock_guard<std::recursive_mutex> hold(Lock);
  const int before = Shown ? Columns : 0;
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
