// The console front: the message writer for standard output, the standard-error writer, the
// console checks behind them, the 64-bit millisecond clock and the process-wide option flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/console.h"

namespace zyvrel {

// Process-wide option flags, written only while the command line is read.
extern uint8_t StopOnError;  // 1 unless --non_stop
extern uint8_t Recursive;    // --recur
extern uint8_t Verbose;      // --verb
extern bool ZeroLineEnds;    // --zero: every line OutMsg writes ends with NUL instead

extern platform::StreamHandle CachedOut;
extern platform::StreamHandle CachedErr;

// Writes a formatted wide message (wide strings as %ls) to standard output: text as is on a
// terminal, UTF-8 to a pipe, UTF-8 with every LF as CR LF to a regular file. Never cut. A write
// that the system refuses is remembered (OutputError); the caller decides whether to go on.
// Output to a terminal is written at once, other output gathered (FlushOut). With ZeroLineEnds
// each LF of the text is written as one NUL, wherever the output goes.
void OutMsg(const wchar_t* format, ...);
// Bytes as they are to standard output (the interchange formats, whose lines end in LF
// wherever they go); a refused write is remembered as by OutMsg.
void OutBytes(const char* data, size_t len);
// Writes what standard output holds back (everything but a terminal's output is gathered into
// large writes); the run calls it before it ends and before it judges OutputError.
void FlushOut();
// The system's code for the first write to standard output that failed; 0 while none has.
int OutputError();
// Wide formatted text to standard error, as UTF-8.
void ErrMsg(const wchar_t* format, ...);

// True when standard output is a regular file, or (unless diskOnly) a pipe.
bool IsRedirected(bool diskOnly);
// Copies src to dst turning each bare LF into CR LF, within size bytes, always terminated;
// returns the bytes written before the terminator.
int ToCrLf(const char* src, char* dst, int size);
// Started in a terminal of its own (as by a desktop launcher).
bool IsSoleConsoleProcess();
bool EnsureConsole();

// Milliseconds from the system's 64-bit tick, or the wrap-counting fallback.
uint64_t Tick64();
uint64_t Tick64Fallback();

// The fallback's state: the last 32-bit reading and the wrap count, under one lock.
// A lock that is usable before any constructor runs (constant-initialised on every system): the
// fallback holds it for a few instructions only.
struct TickLock {
  std::atomic_flag held;
  void lock() {
    while (held.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() { held.clear(std::memory_order_release); }
};
struct TickWrap {
  TickLock lock;
  uint32_t last = 0;
  uint32_t wraps = 0;
};
// One fallback step on a given reading (the fallback feeds it the system's 32-bit tick).
uint64_t TickWrapStep(TickWrap& state, uint32_t reading);
// The fallback's process-wide state, made before main with the other start-up values
// (support/startup.cpp).
extern TickWrap TickFallbackState;

// The long-path form of a full path (text only; used by the Windows build): "\\?\" in front of
// a drive path (result 4), "\\?\UNC" in place of a network path's first backslash (result 7),
// unchanged when already prefixed (result 0). src and dst may be the same buffer; the result
// is cut to 32767 characters. The result is the number of characters never shown.
int AddLongPathPrefix(const wchar_t* src, wchar_t* dst);

}  // namespace zyvrel
