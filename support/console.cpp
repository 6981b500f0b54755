// Message writers, console checks, the clock and the long-path prefix.
#include "support/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "support/statusline.h"
#include "support/text.h"

namespace zyvrel {

uint8_t StopOnError = 1;
uint8_t Recursive = 0;
uint8_t Verbose = 0;
bool ZeroLineEnds = false;

platform::StreamHandle CachedOut = platform::kInvalidStream;
platform::StreamHandle CachedErr = platform::kInvalidStream;

namespace {

// Formats into an exact-size heap string; an unmeasurable format gives an empty text.
std::unique_ptr<wchar_t[]> FormatW(const wchar_t* format, va_list args, int* len) {
  va_list measure;
  va_copy(measure, args);
  int n = FmtWV(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) n = 0;
  auto text = std::make_unique<wchar_t[]>(static_cast<size_t>(n) + 2);
  text[0] = 0;
  *len = n > 0 ? FmtWV(text.get(), n + 1, format, args) : 0;
  return text;
}

}  // namespace

namespace {

// The kind of an output handle never changes while it is open (the program never points its
// standard output elsewhere): asked of the system once per handle, not once per message.
platform::StreamType TypeOfOutput(platform::StreamHandle h) {
  static platform::StreamHandle known = platform::kInvalidStream;
  static platform::StreamType type = platform::StreamType::Unknown;
  if (h == platform::kInvalidStream) return platform::TypeOf(h);
  if (h != known) {
    type = platform::TypeOf(h);
    known = h;
  }
  return type;
}

}  // namespace

bool IsRedirected(bool diskOnly) {
  platform::StreamHandle h =
      CachedOut != platform::kInvalidStream ? CachedOut : platform::StdOutHandle();
  platform::StreamType type = TypeOfOutput(h);
  return type == platform::StreamType::Disk || (type == platform::StreamType::Pipe && !diskOnly);
}

int ToCrLf(const char* src, char* dst, int size) {
  if (!src || !dst || size <= 0) return 0;
  int out = 0;
  char prev = 0;
  for (int in = 0; in < size && src[in] && out < size - 1; ++in) {
    char c = src[in];
    if (c == '\n' && prev != '\r' && out + 1 < size - 1) dst[out++] = '\r';
    dst[out++] = c;
    prev = c;
  }
  dst[out] = 0;
  return out;
}

namespace {

int FirstOutputError = 0;

void NoteWrite(bool ok) {
  if (!ok && FirstOutputError == 0) {
    FirstOutputError = platform::LastErrorCode();
    if (FirstOutputError == 0) FirstOutputError = -1;
  }
}

// Output that is not a terminal's is gathered and written in large pieces: a result line is one
// system call less, which is what a tree of small files costs. A terminal sees each line at once.
constexpr size_t kOutBufferBytes = 64 * 1024;
std::string OutBuffer;

void Buffered(const char* data, size_t len) {
  if (FirstOutputError != 0) return;  // the run ends; nothing more reaches the output
  OutBuffer.append(data, len);
  if (OutBuffer.size() >= kOutBufferBytes) FlushOut();
}

// Buffered, with every LF as CR LF: written by ToCrLf straight into the buffer.
void BufferedCrLf(const char* data, int len) {
  if (FirstOutputError != 0) return;
  const size_t at = OutBuffer.size();
  OutBuffer.resize(at + 2 * static_cast<size_t>(len) + 1);
  const int n = ToCrLf(data, OutBuffer.data() + at, 2 * len + 1);
  OutBuffer.resize(at + static_cast<size_t>(n));
  if (OutBuffer.size() >= kOutBufferBytes) FlushOut();
}

// Whether standard output is a terminal, asked once per handle.
bool OutputIsTerminal() {
  static platform::StreamHandle known = platform::kInvalidStream;
  static bool terminal = false;
  if (CachedOut != known) {
    terminal = platform::IsTerminal(CachedOut);
    known = CachedOut;
  }
  return terminal;
}

}  // namespace

void FlushOut() {
  if (OutBuffer.empty()) return;
  const StatusAside aside(OutputIsTerminal());
  if (FirstOutputError == 0) {
    NoteWrite(
        platform::WriteBytes(CachedOut, OutBuffer.data(), static_cast<int64_t>(OutBuffer.size())));
  }
  OutBuffer.clear();
}

int OutputError() {
  return FirstOutputError;
}

void OutBytes(const char* data, size_t len) {
  if (CachedOut == platform::kInvalidStream) CachedOut = platform::StdOutHandle();
  Buffered(data, len);
  if (OutputIsTerminal()) FlushOut();
}

void OutMsg(const wchar_t* format, ...) {
  if (CachedOut == platform::kInvalidStream) CachedOut = platform::StdOutHandle();
  bool redirected = IsRedirected(false);
  va_list args;
  va_start(args, format);
  int len = 0;
  auto text = FormatW(format, args, &len);
  va_end(args);
  const bool terminal = !redirected && OutputIsTerminal();
  const StatusAside aside(terminal);
  if (terminal && !ZeroLineEnds && platform::WriteConsoleText(CachedOut, text.get(), len)) return;
  std::unique_ptr<char[]> utf8(WtoU8(text.get()));
  if (!utf8) return;
  int bytes = static_cast<int>(strlen(utf8.get()));
  if (ZeroLineEnds) {
    // Shown names never hold a raw LF (they are quoted), so every LF here ends a line.
    std::replace(utf8.get(), utf8.get() + bytes, '\n', '\0');
    Buffered(utf8.get(), static_cast<size_t>(bytes));
  } else if (IsRedirected(true)) {
    BufferedCrLf(utf8.get(), bytes);
  } else {
    Buffered(utf8.get(), static_cast<size_t>(bytes));
  }
  if (terminal) FlushOut();
}

void ErrMsg(const wchar_t* format, ...) {
  const StatusAside aside;
  // What standard output holds comes first, for a reader of both in one place.
  FlushOut();
  va_list args;
  va_start(args, format);
  int len = 0;
  auto text = FormatW(format, args, &len);
  va_end(args);
  if (len > 0) platform::WriteErrorText(text.get(), len);
}

bool IsSoleConsoleProcess() {
  return platform::IsSoleTerminalProcess();
}

bool EnsureConsole() {
  if (CachedOut != platform::kInvalidStream) return true;
  CachedOut = platform::StdOutHandle();
  if (!platform::AttachParentConsole()) return false;
  // Output that goes to the console (not to a file or pipe) takes the console's own handle.
  if (!IsRedirected(false)) CachedOut = platform::StdOutHandle();
  CachedErr =
      CachedOut == platform::kInvalidStream ? platform::kInvalidStream : platform::StdErrHandle();
  return true;
}

uint64_t TickWrapStep(TickWrap& state, uint32_t reading) {
  std::lock_guard<TickLock> hold(state.lock);
  if (reading < state.last) ++state.wraps;
  state.last = reading;
  return (static_cast<uint64_t>(state.wraps) << 32) | reading;
}

uint64_t Tick64Fallback() {
  return TickWrapStep(TickFallbackState, platform::TickCount32());
}

uint64_t Tick64() {
  static const platform::Tick64Source source = platform::FindTick64Source();
  return source ? source() : Tick64Fallback();
}

int AddLongPathPrefix(const wchar_t* src, wchar_t* dst) {
  constexpr size_t kMax = 32767;
  static const wchar_t kPrefix[] = L"\\\\?\\";
  static const wchar_t kUnc[] = L"\\\\?\\UNC";
  if (wcsncmp(src, kPrefix, 4) == 0) {
    if (dst != src) {
      size_t n = wcsnlen(src, kMax);
      wmemmove(dst, src, n);
      dst[n] = 0;
    }
    return 0;
  }
  const bool unc = src[0] == L'\\';
  const wchar_t* prefix = unc ? kUnc : kPrefix;
  const size_t plen = unc ? 7 : 4;
  const wchar_t* rest = unc ? src + 1 : src;  // a network path loses its first backslash
  size_t restLen = wcslen(rest);
  if (plen + restLen > kMax) restLen = kMax - plen;
  // Move first (the buffers may be the same), then write the prefix over the start.
  wmemmove(dst + plen, rest, restLen);
  dst[plen + restLen] = 0;
  wmemcpy(dst, prefix, plen);
  return unc ? 7 : 4;
}

}  // namespace zyvrel
