// The one line drawn in place at the foot of the terminal on standard error (the progress
// display). Every other write to the terminal puts it aside first and draws it again after, under
// one lock, so results and messages never run into it and it never stays among them.
#pragma once

#include <string>
#include <string_view>

namespace zyvrel {

// How many terminal columns a character takes, as the C library's UTF-8 tables say (wcwidth):
// two for the wide East Asian characters and emoji, none for combining marks, joiners and
// variation selectors, one for the rest. A control character takes none (shown names have
// theirs quoted), a byte that is not UTF-8 (U+DC80 + byte) one: the terminal shows a mark for it.
// Where the library has no such tables, a character beyond ASCII counts two: the line may then
// come out shorter than it could be, but never wider than the terminal.
int CharColumns(char32_t c);
// The columns of a text; a UTF-16 pair (Windows) is the one character it stands for.
int TextColumns(std::wstring_view text);

// From now on writes to the terminal look for a status line; called on the thread that writes
// results, before any other thread draws one.
void EnableStatusLine();
// Draws `text` (no line end, `columns` wide, narrower than the terminal's `width` columns; 0:
// not known) in place of the status line; empty text takes it away.
void SetStatusLine(const std::wstring& text, int columns, int width = 0);
// Takes the line away for good: nothing is drawn again until the next SetStatusLine.
void ClearStatusLine();

// From now on an interrupt (SIGINT) or a request to end (SIGTERM) first takes the status line
// off the terminal, then ends the process by that very signal, as it would have ended without
// it; a signal the process was started to ignore stays ignored. RestoreEndSignals puts back what
// was there before.
void EraseStatusLineOnEndSignals();
void RestoreEndSignals();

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
