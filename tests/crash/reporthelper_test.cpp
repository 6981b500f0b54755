// The report helper: its marker with the hand-over, the hand-over's text, and the question text.
#include "crash/reporthelper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "child_process.h"
#include "crash/crashstate.h"
#include "platform/process.h"
#include "support/text.h"
#include "support/trace.h"
#include "temp_dir.h"

namespace zyvrel {
namespace {

using testing::TempDir;
using testing::WriteAll;

using testing::ExitedClean;
using testing::RunInChild;

// Binary mode keeps the "\r\n" pairs of the question text as they are. A file that can't be opened
// yields an empty string, which the size check in TemplateWithBothPaths then turns down.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the marker

// A pipe holding bytes, for the hand-over word.
struct Pipe {
  int fds[2] = {-1, -1};
  // The bytes go in before anyone reads, so they must fit the pipe's own buffer; the short
  // hand-over lines do. Closing the write end lets a reader meet end of file after the bytes
  // instead of waiting for more.
  explicit Pipe(const std::string& bytes) {
    if (pipe(fds) == 0) {
      EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fds[1]);
    }
  }
  ~Pipe() { close(fds[0]); }
  std::string word() const { return std::to_string(fds[0]); }
};

// Each case in a child process: the hand-over is taken once per process.
bool HelperIn(const std::vector<std::string>& words) {
  // The child's exit code carries the answer back: 0 when IsReportHelper says yes, 1 when it says
  // no, and ExitedClean turns that into a bool. The words are copied because argv needs writable
  // char pointers.
  const int status = RunInChild([&words] {
    std::vector<std::string> copies(words);
    std::vector<char*> argv;
    for (std::string& s : copies) argv.push_back(s.data());
    // As in main, a null pointer ends argv and is not counted in argc.
    argv.push_back(nullptr);
    return IsReportHelper(static_cast<int>(copies.size()), argv.data()) ? 0 : 1;
  });
  return ExitedClean(status);
}

TEST(IsReportHelper, OnlyTheExactMarkerWithAHandOver) {
  char line[128];
  const int n = FormatHandover(line, sizeof line);
  ASSERT_GT(n, 0);
  const std::string good(line, static_cast<size_t>(n));
  const Pipe handed(good);
  const std::string fd = handed.word();
  // Well formed up to console=7, which is neither 0 nor 1, so the refusal must come from checking
  // that value.
  const Pipe junk("zyvrel-report 1 tid=1 origin=2 console=7\n");
  // The hand-over ends in a newline. Dropping that last byte leaves a line whose fields are all
  // complete, yet it must be refused.
  const Pipe cut(good.substr(0, good.size() - 1));
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool helper;
  };
  const std::string name = kReportHelperName, token = kReportHelperToken;
  // Several cases share fd. Bytes read from a pipe are gone for all processes holding it, so the
  // case that must succeed comes before the others that reuse it.
  const Case cases[] = {
      {"the marker and a hand-over", {name, token, fd}, true},
      {"the marker by hand", {name, token}, false},
      {"a descriptor that is no pipe", {name, token, "0"}, false},
      {"no descriptor at all", {name, token, "9999"}, false},
      {"a hand-over that is no hand-over", {name, token, junk.word()}, false},
      {"a hand-over cut short", {name, token, cut.word()}, false},
      {"program name instead", {"zyvrel", token, fd}, false},
      {"full path as name", {"/usr/bin/zyvrel-report-helper", token, fd}, false},
      {"another token", {name, "--zyvrel-report-helper", fd}, false},
      {"token with more", {name, "--zyvrel-report-helper:10", fd}, false},
      {"an extra argument", {name, token, fd, "file"}, false},
      {"a usual command line", {"zyvrel", "--sha256", "a.txt"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperIn(c.argv), c.helper) << c.what;
  // With a count of 0 the null argv must not be touched at all.
  EXPECT_FALSE(IsReportHelper(0, nullptr));
  // A count of 3 is the count of the accepted case, so here the null words themselves have to be
  // noticed.
  char* nulls[] = {nullptr, nullptr, nullptr, nullptr};
  EXPECT_FALSE(IsReportHelper(3, nulls));
}

TEST(Handover, FormatAndParse) {
  char line[128];
  const int n = FormatHandover(line, sizeof line);
  // The returned length leaves out the terminator, which is why the marker test can build its
  // string from line and n.
  ASSERT_EQ(n, static_cast<int>(strlen(line)));
  uint32_t tid = 0, origin = 0;
  // -1 is neither of the two values console may take, so a field left unset would show.
  int console = -1;
  ASSERT_TRUE(ParseHandover(line, &tid, &origin, &console)) << line;
  EXPECT_EQ(tid, platform::CurrentThreadId());
  EXPECT_EQ(origin, TraceOrigin);
  EXPECT_EQ(console, TraceToConsole() ? 1 : 0);
  // Refused in turn: empty text, a missing newline, another number after the name, text after the
  // newline, console out of range, and a tid that is not hexadecimal.
  for (const char* bad : {"", "zyvrel-report 1 tid=1 origin=2 console=0",
                          "zyvrel-report 2 tid=1 origin=2 console=0\n",
                          "zyvrel-report 1 tid=1 origin=2 console=0\nmore",
                          "zyvrel-report 1 tid=1 origin=2 console=2\n",
                          "zyvrel-report 1 tid=zz origin=2 console=0\n"}) {
    EXPECT_FALSE(ParseHandover(bad, &tid, &origin, &console)) << bad;
  }
  // tid is read as hexadecimal, so 1f is 31, while origin is decimal. 4000000000 lies above
  // 2147483647 and would not survive a signed 32-bit parse.
  ASSERT_TRUE(ParseHandover("zyvrel-report 1 tid=1f origin=4000000000 console=1\n", &tid, &origin,
                            &console));
  EXPECT_EQ(tid, 0x1fu);
  EXPECT_EQ(origin, 4000000000u);
  EXPECT_EQ(console, 1);
}

TEST(IsReportHelper, MarkerIsNoCommandLineTheProgramRuns) {
  const wchar_t* argv[] = {L"zyvrel", L"--zyvrel-report-helper:1"};
  EXPECT_EQ(ParseCommandLine(2, argv).action, CmdAction::Usage);
  // Ties the literal above to the real token: if the token changes, this fails rather than letting
  // the Usage check run on a stale word.
  EXPECT_STREQ(U8toWTmp(kReportHelperToken), argv[1]);
}

// ---- the question text

TEST(FormatQuestion, TemplateWithBothPaths) {
  TempDir tmp("rhtest");
  ASSERT_FALSE(tmp.path().empty());
  const std::string out = tmp.path() + "/question.txt";
  // TMPDIR, the installed handler and QuestionText belong to the whole process, so they are
  // changed in a child. The text returns through a file because the child's memory is not the
  // parent's.
  const int status = RunInChild([&] {
    // Set before InstallCrashHandler, since the paths expected below lie under this folder.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    InstallCrashHandler(L"Zyvrel ver5.2.6");
    const int n = FormatQuestion(QuestionText, kQuestionUnits);
    if (n != static_cast<int>(wcslen(QuestionText))) return 2;
    WriteAll(out, WtoU8Tmp(QuestionText));
    return 0;
  });
  ASSERT_TRUE(ExitedClean(status)) << status;
  const std::string folder = tmp.path() + "/zyvrel-" + std::to_string(geteuid()) + "/";
  const std::string head = "An exception occured.\r\nThe exception info saved to \r\n " + folder +
                           "zyvrel_exception.log\r\n " + folder +
                           "zyvrel_exception.dmp.\r\n\r\nPlease send these files (with occurrence "
                           "situation) to ";
  const std::string tail = ".\r\n\r\nThe saved folder will be opened, if 'OK' is pushed.";
  const std::string text = ReadAll(out);
  // Strictly longer, so something must stand between "to " and the closing full stop; what stands
  // there is not compared.
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(FormatQuestion, CutToTheBuffer) {
  // CrashState is shared by the whole process; it is put back before the results are checked.
  const CrashInfo saved = CrashState;
  std::wstring longPath(2000, L'p');
  wchar_t format[] = L"[%ls|%ls]";
  wchar_t shortPath[] = L"dump";
  CrashState.message = format;
  CrashState.logPath = longPath.data();
  CrashState.dumpPath = shortPath;
  wchar_t buf[kQuestionUnits];
  const int n = FormatQuestion(buf, kQuestionUnits);
  CrashState.message = nullptr;
  wchar_t none[4] = L"x";
  const int empty = FormatQuestion(none, 4);
  CrashState = saved;
  // The full text would need 1 + 2000 + 1 + 4 + 1 = 2007 units. The result counts what was kept,
  // without the terminator, and the cut falls inside the first path.
  EXPECT_EQ(n, kQuestionUnits - 1);
  EXPECT_EQ(wcslen(buf), static_cast<size_t>(kQuestionUnits - 1));
  EXPECT_EQ(buf[0], L'[');
  EXPECT_EQ(buf[kQuestionUnits - 2], L'p');
  // Without a message the result is 0 and the buffer is emptied; it started as "x" so that an
  // untouched buffer would be noticed.
  EXPECT_EQ(empty, 0);
  EXPECT_STREQ(none, L"");
}

}  // namespace
}  // namespace zyvrel
