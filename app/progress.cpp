// The progress display.
#include "app/progress.h"

#include <chrono>
#include <cstdio>
#include <deque>

#include "platform/console.h"
#include "support/console.h"
#include "support/statusline.h"
#include "support/text.h"

namespace zyvrel {

namespace {

constexpr uint64_t kFirstDrawMs = 1000;   // a run shorter than this shows nothing
constexpr int kTickMs = 100;              // at most ten lines a second
constexpr uint64_t kRateWindowMs = 2000;  // the throughput is that of the last two seconds

// A UTF-16 pair's first half stands for the character it starts.
char32_t CodeAt(const std::wstring& text, size_t i) {
  const char32_t c = static_cast<char32_t>(text[i]);
  if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
    const char32_t low = static_cast<char32_t>(text[i + 1]);
    if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
  }
  return c;
}

// The end of text that fits `columns`, with an ellipsis in front when something was cut.
std::wstring KeepTail(const std::wstring& text, int columns) {
  if (TextColumns(text) <= columns) return text;
  if (columns <= 0) return std::wstring();
  int used = 1;  // the ellipsis
  size_t start = text.size();
  while (start > 0) {
    size_t prev = start - 1;
    // Never split a UTF-16 pair.
    if (sizeof(wchar_t) == 2 && prev > 0 && text[prev] >= 0xDC00 && text[prev] <= 0xDFFF) --prev;
    const int w = CharColumns(CodeAt(text, prev));
    if (used + w > columns) break;
    used += w;
    start = prev;
  }
  // A mark or joiner left at the front would sit on the ellipsis: it goes with its character.
  while (start < text.size() && CharColumns(CodeAt(text, start)) == 0) ++start;
  return L"\u2026" + text.substr(start);
}

// The start of text that fits `columns`.
std::wstring KeepHead(const std::wstring& text, int columns) {
  int used = 0;
  size_t end = 0;
  while (end < text.size()) {
    const int w = CharColumns(CodeAt(text, end));
    // A combining mark adds 0, so it still goes in after the last character that fits and is not
    // cut from its base.
    if (used + w > columns) break;
    used += w;
    ++end;
    if (sizeof(wchar_t) == 2 && end < text.size() && text[end] >= 0xDC00 && text[end] <= 0xDFFF) {
      ++end;
    }
  }
  return text.substr(0, end);
}

std::wstring Bytes(uint64_t n) {
  static const wchar_t* const kUnits[] = {L"KiB", L"MiB", L"GiB", L"TiB", L"PiB"};
  if (n < 1024) return FmtWStr(L"%llu B", static_cast<unsigned long long>(n));
  double v = static_cast<double>(n) / 1024;
  int unit = 0;
  // The unit test stops at PiB, the last entry of kUnits, so larger values just grow in that unit.
  // 1536 bytes become 1.5 KiB.
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  return FmtWStr(L"%.1f %ls", v, kUnits[unit]);
}

std::wstring Duration(double seconds) {
  // Written as a negation so that NaN fails it too, along with the -1 that ProgressLine passes
  // when no rate is known. 359999 seconds is 99:59:59, the longest time shown.
  if (!(seconds >= 0) || seconds > 359999) return L"--:--";
  // Rounds before the form is chosen, so 3599.6 seconds shows as 1:00:00 and not as 60:00.
  const auto s = static_cast<unsigned long long>(seconds + 0.5);
  if (s >= 3600) return FmtWStr(L"%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  return FmtWStr(L"%llu:%02llu", s / 60, s % 60);
}

}  // namespace

// The facts are laid out first and the name gets the columns left over. With no active file and
// none done, the line is empty.
std::wstring ProgressLine(const ProgressView& view, double rate, int width, int* columns) {
  const int room = width > 1 ? width - 1 : 0;
  std::wstring facts;
  std::wstring name;
  if (view.active) {
    name = ShownText(view.name.c_str()).get();
    // Computed in double, so 100 * done cannot overflow 64 bits, and cut down rather than rounded:
    // 99.9 shows as 99. An empty file counts as 100 and avoids dividing by zero.
    const unsigned percent = view.size
                                 ? static_cast<unsigned>(100.0 * static_cast<double>(view.done) /
                                                         static_cast<double>(view.size))
                                 : 100;
    // Several files read at once share the throughput; the next line's file gets its part.
    const double fileRate = rate / (view.reading ? view.reading : 1);
    // At 100 MiB/s with four files being read, each is given 25 MiB/s, so 50 MiB left shows as
    // 0:02.
    const double left = fileRate > 0 ? static_cast<double>(view.size - view.done) / fileRate : -1.0;
    facts = FmtWStr(L"  %3u%%  %ls of %ls  %ls/s  %ls left", percent, Bytes(view.done).c_str(),
                    Bytes(view.size).c_str(), Bytes(static_cast<uint64_t>(rate)).c_str(),
                    Duration(left).c_str());
  }
  if (view.filesDone > 0) {
    facts += FmtWStr(L"%ls%llu %ls, %ls done", view.active ? L"  |  " : L"",
                     static_cast<unsigned long long>(view.filesDone),
                     view.filesDone == 1 ? L"file" : L"files", Bytes(view.bytesDone).c_str());
  }
  std::wstring line;
  const int factColumns = TextColumns(facts);
  // The name is shortened from its front only if it can have at least 8 columns. In a terminal of
  // 80 columns room is 79, so facts of 50 leave 29 for the name. Otherwise the whole line is cut
  // at its right end.
  if (!name.empty() && factColumns + 8 <= room) {
    line = KeepTail(name, room - factColumns) + facts;
  } else {
    line = KeepHead(name + facts, room);
  }
  *columns = TextColumns(line);
  return line;
}

ProgressDisplay::ProgressDisplay(size_t jobs, bool wanted) {
  if (!wanted || !platform::IsTerminal(platform::StdErrHandle())) return;
  board_ = std::make_unique<ProgressBoard>(jobs);
  EnableStatusLine();
  EraseStatusLineOnEndSignals();
  thread_ = std::thread([this] { Run(); });
}

ProgressDisplay::~ProgressDisplay() {
  Stop();
}

void ProgressDisplay::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ClearStatusLine();
  RestoreEndSignals();
}

void ProgressDisplay::Run() {
  struct Sample {
    uint64_t ms;
    uint64_t bytes;
  };
  std::deque<Sample> samples;
  const uint64_t start = Tick64();
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (wake_.wait_for(hold, std::chrono::milliseconds(kTickMs), [&] { return stopping_; })) {
      return;
    }
    const uint64_t now = Tick64();
    const ProgressView view = board_->Look();
    // A file that ends while it is looked at counts twice for a moment: the count never goes back.
    const uint64_t bytes = samples.empty() || view.bytesNow > samples.back().bytes
                               ? view.bytesNow
                               : samples.back().bytes;
    samples.push_back({now, bytes});
    while (samples.size() > 2 && now - samples[1].ms >= kRateWindowMs) samples.pop_front();
    if (now - start < kFirstDrawMs) continue;
    const Sample& first = samples.front();
    const double rate = now > first.ms ? static_cast<double>(bytes - first.bytes) * 1000.0 /
                                             static_cast<double>(now - first.ms)
                                       : 0.0;
    int width = platform::TerminalColumns(platform::StdErrHandle());
    if (width <= 0) width = 80;
    int columns = 0;
    const std::wstring line = ProgressLine(view, rate, width, &columns);
    SetStatusLine(line, columns, width);
  }
}

}  // namespace zyvrel
