// The debug trace: the prefix's time and thread fields, the 8190-byte cut, the two channels, and
// the trace line of a failed library load.
#include "support/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "support/console.h"
#include "support/startup.h"

namespace zyvrel {
namespace {

uint32_t FakeElapsed = 0;
uint32_t FakeThread = 0;
std::string Captured;
int CapturedCalls = 0;

uint32_t FakeTick() {
  return TraceOrigin + FakeElapsed;
}
uint32_t FakeThreadId() {
  return FakeThread;
}
void Capture(const char* line) {
  Captured += line;
  ++CapturedCalls;
}

// Puts the fake clock, thread id and debugger channel in for one test; no console.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = SetTraceHooks({&FakeTick, &FakeThreadId, &Capture});
    savedErr_ = CachedErr;
    CachedErr = platform::kInvalidStream;
    Captured.clear();
    CapturedCalls = 0;
  }
  void TearDown() override {
    SetTraceHooks(saved_);
    CachedErr = savedErr_;
  }
  static void At(uint32_t elapsed, uint32_t tid) {
    FakeElapsed = elapsed;
    FakeThread = tid;
    Captured.clear();
  }

 private:
  TraceHooks saved_{};
  platform::StreamHandle savedErr_ = platform::kInvalidStream;
};

// A continued trace (the report helper's) reads as the other run's: its origin and its thread.
TEST_F(TraceTest, ContinuedTraceTakesTheOtherRunsOriginAndThread) {
  const int status = testing::RunInChild([] {
    At(5000, 0x111);
    ContinueTrace(TraceOrigin - 2000000, 0x2a8);
    DbgLog("host=%s\n", "x");
    return Captured == "2005.00: [ 2a8]: host=x\n" ? 0 : 1;
  });
  EXPECT_TRUE(testing::ExitedClean(status)) << status;
}

TEST_F(TraceTest, ConsoleOnlyOnceEnsured) {
  EXPECT_FALSE(TraceToConsole());
  CachedErr = platform::StdErrHandle();
  EXPECT_TRUE(TraceToConsole());
}

TEST_F(TraceTest, WorkedLines) {
  At(1234567, 680);
  DbgLog("status=%d\n", 200);
  EXPECT_EQ(Captured, "1234.56: [ 2a8]: status=200\n");
  At(5, 156);
  DbgLog("%s", "");
  EXPECT_EQ(Captured, "0000.00: [  9c]: ");
}

TEST_F(TraceTest, PrefixFields) {
  struct Case {
    uint32_t elapsed;
    uint32_t tid;
    const char* prefix;
  };
  const Case cases[] = {
      {0, 0, "0000.00: [   0]: "},
      {9, 1, "0000.00: [   1]: "},  // hundredths are cut, not rounded
      {999, 0xffff, "0000.99: [ffff]: "},
      {1000, 0x12345, "0001.00: [12345]: "},  // a wider thread id widens the field
      {12345678, 0xabc, "12345.67: [ abc]: "},
      {0xFFFFFFFFu, 7, "4294967.29: [   7]: "},  // the clock wrapped behind the origin
  };
  for (const Case& c : cases) {
    At(c.elapsed, c.tid);
    DbgLog("x\n");
    EXPECT_EQ(Captured, std::string(c.prefix) + "x\n") << c.elapsed;
  }
}

TEST_F(TraceTest, LongLinesAreCutAt8190Bytes) {
  const std::string prefix = "0000.00: [  9c]: ";
  const size_t room = 8190 - prefix.size();
  struct Case {
    size_t xs;         // message: this many 'x' and a line feed
    std::string tail;  // how the written line ends
    size_t length;
  };
  const Case cases[] = {
      {room - 1, "x\n", 8190},  // fits exactly, line feed included
      {room, "xx", 8190},       // one byte too long: the line feed is cut
      {room + 5000, "xx", 8190},
      {10, "x\n", prefix.size() + 11},
  };
  for (const Case& c : cases) {
    At(5, 156);
    DbgLog("%s\n", std::string(c.xs, 'x').c_str());
    ASSERT_EQ(Captured.size(), c.length) << c.xs;
    EXPECT_EQ(Captured.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(Captured.substr(Captured.size() - 2), c.tail) << c.xs;
  }
}

// Reads what is waiting on fd without blocking.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(TraceTest, ConsoleOnlyAfterEnsureConsoleAndOnlyATerminal) {
  // Not yet attached: the debugger channel alone.
  At(5, 156);
  DbgLog("one\n");
  EXPECT_EQ(CapturedCalls, 1);

  // Standard error redirected to a pipe: not a terminal, nothing written there.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CachedErr = fds[1];
  At(5, 156);
  DbgLog("two\n");
  EXPECT_EQ(Drain(fds[0]), "");
  EXPECT_EQ(Captured, "0000.00: [  9c]: two\n");
  close(fds[0]);
  close(fds[1]);

  // A terminal: the same bytes, line feeds as they are.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  CachedErr = slave;
  At(1234567, 680);
  DbgLog("status=%d\n", 200);
  EXPECT_EQ(Drain(master), "1234.56: [ 2a8]: status=200\n");
  EXPECT_EQ(Captured, "1234.56: [ 2a8]: status=200\n");
  close(slave);
  close(master);
}

TEST_F(TraceTest, FailedLibraryLoadLeavesOneLine) {
  At(5, 156);
  EXPECT_EQ(TLoadLibraryW(L"/nonexistent-zyvrel-dir/libnothing.so.0"), nullptr);
  EXPECT_EQ(Captured, "0000.00: [  9c]: TLoadLibraryW err=2\n");

  At(5, 156);
  EXPECT_EQ(LoadSystemDll(L"libnothing-zyvrel.so.0"), nullptr);
  EXPECT_EQ(Captured, "0000.00: [  9c]: TLoadLibraryW err=2\n");

  // A file that is there but is no library.
  char path[] = "/tmp/zyvrel-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "text", 4), 4);
  close(fd);
  std::wstring wide(path, path + sizeof path - 1);
  At(5, 156);
  EXPECT_EQ(TLoadLibraryW(wide.c_str()), nullptr);
  EXPECT_EQ(Captured, "0000.00: [  9c]: TLoadLibraryW err=8\n");
  unlink(path);
}

TEST_F(TraceTest, SystemLibrariesLoadWithoutATraceLine) {
  EXPECT_NE(LoadSystemDll(L"libc.so.6"), nullptr);
  // A joined path that does not fit is not tried: no load, no line.
  EXPECT_EQ(LoadSystemDll(std::wstring(300, L'a').c_str()), nullptr);
  // Nothing to preload where the search is fixed at link time.
  EXPECT_TRUE(RestrictDllSearch());
  PreloadSystemDlls();
  EXPECT_EQ(CapturedCalls, 0);
}

}  // namespace
}  // namespace zyvrel
