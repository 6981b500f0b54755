// The POSIX back end of the crash report's services: the texts a dialog or terminal shows, file
// URIs, and the helper start from a signal handler with its hand-over.
#include "platform/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "child_process.h"
#include "support/text.h"

namespace zyvrel::platform {
namespace {

using zyvrel::testing::ExitedClean;
using zyvrel::testing::RunInChild;

TEST(DisplayText, LineEndsControlsAndForeignBytes) {
  struct Case {
    const wchar_t* text;
    const char* shown;
  };
  const Case cases[] = {
      {L"a\r\nb\r\n", "a\nb\n"},
      {L"a\rb\nc", "a\nb\nc"},
      {L"tab\tstays", "tab\tstays"},
      {L"esc\x1b[31m bell\a del\x7f c1\x9b", "esc?[31m bell? del? c1?"},
      {L"caf\xe9", "caf\xc3\xa9"},
      {L"bad\xdcff byte", "bad\xef\xbf\xbd byte"},
      {L"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayText(c.text), c.shown);
  EXPECT_EQ(DisplayText(nullptr), "");
}

// ---- file URIs

TEST(FileUri, EscapesEverythingButUnreservedAndSlash) {
  struct Case {
    const char* path;  // native bytes
    const char* uri;
  };
  const Case cases[] = {
      {"/tmp/zyvrel-0/zyvrel_exception.log", "file:///tmp/zyvrel-0/zyvrel_exception.log"},
      {"/tmp/a b/c d.dmp", "file:///tmp/a%20b/c%20d.dmp"},
      {"/tmp/\xff\xfe/x", "file:///tmp/%FF%FE/x"},
      {"/tmp/caf\xc3\xa9", "file:///tmp/caf%C3%A9"},
      {"/t/%25#?&;=+@:,'\"\\", "file:///t/%2525%23%3F%26%3B%3D%2B%40%3A%2C%27%22%5C"},
      {"/t/a~b-c.d_e", "file:///t/a~b-c.d_e"},
      {"/t/\n\t", "file:///t/%0A%09"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<wchar_t[]> wide(U8toW(c.path));
    ASSERT_TRUE(wide);
    EXPECT_EQ(FileUri(wide.get()), c.uri) << c.path;
  }
}

// ---- the helper start

volatile sig_atomic_t HelperStatus = -2;
const char kHandover[] = "handed over\n";

void StartHelperFromHandler(int) {
  HelperStatus = RunHelperExec(kHandover, sizeof kHandover - 1);
}

// Starts sh -c script from a SIGUSR1 handler (which runs with SIGUSR1 blocked); the script
// gets the hand-over's descriptor as $0. The script's exit code, or 100 + a step that failed.
int RunFromHandler(const char* script) {
  return RunInChild([script] {
    const char* argv[] = {"sh", "-c", script};
    if (!PrepareHelperExec("/bin/sh", argv, 3)) return 101;
    struct sigaction sa = {};
    sa.sa_handler = &StartHelperFromHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    raise(SIGUSR1);
    if (HelperStatus < 0 || !WIFEXITED(HelperStatus)) return 102;
    return WEXITSTATUS(HelperStatus);
  });
}

TEST(RunHelperExec, FromASignalHandlerWithSignalsUnblockedAndTheHandOver) {
  // The started program finds its signal mask empty and the hand-over whole in the pipe named
  // by its last argument.
  const int status = RunFromHandler(
      "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status||exit 11;"
      "[ \"$(cat <&$0)\" = 'handed over' ]||exit 12");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

TEST(RunHelperExec, NothingPreparedOrTooLong) {
  const int status = RunInChild([] {
    const std::string longArg(kHelperArgBytes, 'a');
    const char* argv[] = {"sh", longArg.c_str()};
    if (PrepareHelperExec("/bin/sh", argv, 2)) return 1;
    if (RunHelperExec("x", 1) != -1) return 2;
    const char* full[] = {"a", "b", "c", "d"};
    if (PrepareHelperExec("/bin/sh", full, kHelperMaxArgs)) return 5;  // no room for the pipe
    const char* one[] = {"x"};
    if (PrepareHelperExec("/nonexistent/zyvrel", one, 1) == false) return 3;
    const std::string tooMuch(kHelperHandoverBytes + 1, 'h');
    if (RunHelperExec(tooMuch.data(), tooMuch.size()) != -1) return 6;
    const int s = RunHelperExec("x", 1);
    return WIFEXITED(s) && WEXITSTATUS(s) == 127 ? 0 : 4;
  });
  EXPECT_TRUE(ExitedClean(status)) << status;
}

TEST(TakeHelperHandover, OnlyAPipeThatHoldsBytes) {
  char buf[64];
  int full[2], empty[2];
  ASSERT_EQ(pipe(full), 0);
  ASSERT_EQ(pipe(empty), 0);
  ASSERT_EQ(write(full[1], "abc", 3), 3);
  const int file = open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 0);
  const std::string fullWord = std::to_string(full[0]);
  const std::string emptyWord = std::to_string(empty[0]);
  const std::string fileWord = std::to_string(file);
  // Nothing waiting (the writer still open): refused at once, never waited for.
  EXPECT_EQ(TakeHelperHandover(emptyWord.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(TakeHelperHandover(fileWord.c_str(), buf, sizeof buf), -1);
  for (const char* word : {"", "x", "0", "2", "-3", "3a", "99999", "12345678901"}) {
    EXPECT_EQ(TakeHelperHandover(word, buf, sizeof buf), -1) << word;
  }
  ASSERT_EQ(TakeHelperHandover(fullWord.c_str(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(fcntl(full[0], F_GETFD), -1) << "the pipe is closed once taken";
  for (int fd : {full[1], empty[1], file}) close(fd);
}

}  // namespace
}  // namespace zyvrel::platform
