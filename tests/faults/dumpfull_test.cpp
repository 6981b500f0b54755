// The dump step of a real fault when the disk fills up. A child sets a file size limit, so that
// every write past it fails (EFBIG, the way a full disk fails with ENOSPC), raises SIGSEGV and
// runs the dump step with the real minidump writer in its handler. The step must end, keep the
// log whole, retry with fewer streams and leave nothing larger than the disk could hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "child_process.h"
#include "crash/crashstate.h"
#include "crash/dumpstep.h"
#include "platform/text.h"

namespace zyvrel {
namespace {

int ChildLog = -1;

void OnSegv(int sig, siginfo_t* info, void* context) {
  platform::FaultRecord fault;
  fault.code = platform::kCodeAccessViolation;
  fault.signal = sig;
  fault.signalCode = info->si_code;
  fault.address = info->si_addr;
  fault.context = context;
  DumpStep(ChildLog, fault);
  _exit(0);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class DumpOnFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zyvrel-dumpfull-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    folder = dir + "/zyvrel-" + std::to_string(geteuid()) + "/";
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0); }

  // Runs the dump step of a real SIGSEGV in a child whose files may not grow past limit bytes
  // (0: no limit). Returns the log's text.
  std::string DumpWithLimit(rlim_t limit) {
    const int status = testing::RunInChild([&] {
      setenv("TMPDIR", dir.c_str(), 1);
      MakeCrashPaths();
      CrashState.dumpType = kDefaultDumpType;
      ChildLog = open((folder + "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (ChildLog < 0) return 2;
      signal(SIGXFSZ, SIG_IGN);
      if (limit) {
        rlimit fsize = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 3;
      }
      struct sigaction sa = {};
      sa.sa_sigaction = OnSegv;
      sa.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &sa, nullptr);
      raise(SIGSEGV);
      return 4;  // the handler ends the child
    });
    EXPECT_TRUE(testing::ExitedClean(status)) << "status " << status;
    return ReadAll(folder + "log");
  }

  std::string dir, folder;
};

const std::regex kSizeLine(R"(---- dump info ----\r\n size=(\d+) flags=([0-9a-f]+)\r\n)");

TEST_F(DumpOnFullDisk, NoRoomForAnyDumpEndsWithTheHeadingAlone) {
  EXPECT_EQ(DumpWithLimit(4096), "---- dump info ----\r\n");
  EXPECT_LE(ReadAll(folder + "zyvrel_exception.dmp").size(), 4096u);
}

// Room for a dump with fewer streams than asked for: the step settles on the flags that fit.
TEST_F(DumpOnFullDisk, RoomForASmallerDumpKeepsTheFlagsThatFit) {
  std::smatch full;
  const std::string whole = DumpWithLimit(0);
  ASSERT_TRUE(std::regex_match(whole, full, kSizeLine)) << whole;
  EXPECT_EQ(full[2], "1a25");
  const uint64_t fullSize = std::stoull(full[1]);

  // Room a little short of the whole dump. Two children's dumps differ by a few pages (what the
  // parent's heap held when each was forked), so "one byte short" is not short for every child.
  const std::string reduced = DumpWithLimit(fullSize - 65536);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reduced, m, kSizeLine)) << reduced;
  EXPECT_NE(m[2], "1a25");
  EXPECT_LT(std::stoull(m[1]), fullSize);
  // Compressed in place: a zlib stream, no larger than the limit.
  const std::string dump = ReadAll(folder + "zyvrel_exception.dmp");
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(static_cast<unsigned char>(dump[0]), 0x78);
  EXPECT_LT(dump.size(), fullSize);
}

}  // namespace
}  // namespace zyvrel
