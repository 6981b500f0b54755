// The status line. A recursive lock: a writer that puts the line aside may write through another
// writer that does the same (ErrMsg flushes standard output first).
#include "support/statusline.h"

#include <atomic>
#include <mutex>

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

}  // namespace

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
