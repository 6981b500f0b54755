// The one line drawn in place at the foot of the terminal on standard error (the progress
// display). Every other write to the terminal puts it aside first and draws it again after, under
// one lock, so results and messages never run into it and it never stays among them.
#pragma once

#include <string>

namespace zyvrel {

// From now on writes to the terminal look for a status line; called on the thread that writes
// results, before any other thread draws one.
void EnableStatusLine();
// Draws `text` (no line end, `columns` wide, narrower than the terminal) in place of the
// status line; empty text takes it away.
void SetStatusLine(const std::wstring& text, int columns);
// Takes the line away for good: nothing is drawn again until the next SetStatusLine.
void ClearStatusLine();

// While it lives, the status line is off the terminal (and drawn again at its end).
class [[nodiscard]] StatusAside {
 public:
  explicit StatusAside(bool engage = true);
  ~StatusAside();
  StatusAside(const StatusAside&) = delete;
  StatusAside& operator=(const StatusAside&) = delete;

 private:
  bool engaged_ = false;
  bool hadLine_ = false;
};

}  // namespace zyvrel
