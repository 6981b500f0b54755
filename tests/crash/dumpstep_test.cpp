// The dump step: retries with fewer flags, the size line, and compression in place.
#include "crash/dumpstep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crash/crashstate.h"
#include "crash/dumpwriter.h"

namespace zyvrel {
namespace {

// Runs the dump step with a fake writer in a temporary crash folder and reads the resulting files
// back. FakeWriter takes its orders from FailMask and FailAlways and notes each request in
// Attempts, so a test sets these globals before calling DumpStep. The log is compared as text; the
// dump is inflated and compared with SampleDump, which yields the same bytes on each call. The
// remaining tests call the two compression functions directly with random bytes.
std::string Inflate(const std::string& packed, size_t expect) {
  std::string out(expect + 16, '\0');
  uLongf len = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                 reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK) {
    return "<not a zlib stream>";
  }
  out.resize(len);
  return out;
}

// A file that cannot be opened reads as an empty string, so check for that before indexing the
// result.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string SampleDump(size_t n) {
  // The fixed seed lets a test rebuild the expected dump instead of keeping a copy.
  std::mt19937 rng(7);
  std::string s = "MDMP";
  while (s.size() < n) s += (rng() % 3) ? std::string(40, 'a') : std::to_string(rng());
  s.resize(n);
  return s;
}

class DumpStepTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zyvrel-dumpstep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // TMPDIR has to be set before MakeCrashPaths, which derives the crash folder from it.
    setenv("TMPDIR", dir.c_str(), 1);
    MakeCrashPaths();
    ASSERT_TRUE(CrashState.tempDir && *CrashState.tempDir);
    folder = dir + "/zyvrel-" + std::to_string(geteuid()) + "/";
    logFd = open((folder + "log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    // DumpStep leaves reduced flags behind in CrashState, so every test starts again from the
    // default.
    CrashState.dumpType = kDefaultDumpType;
  }
  void TearDown() override {
    close(logFd);
    SetDumpWriter(nullptr);
    EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
    unsetenv("TMPDIR");
  }

  std::string dir, folder;
  int logFd = -1;
};

// The writer fails while any of the flags in FailMask is asked for, or always.
uint32_t FailMask = 0;
// Needed for the last attempt: its flags are 0, which no mask can match.
bool FailAlways = false;
std::vector<uint32_t> Attempts;
// Writes the first half before deciding, so a failure leaves 50000 bytes. That write goes to the
// current file position: the 50000 bytes expected after seven failures mean the step starts each
// attempt at the beginning. Success writes all 100000 bytes from offset 0.
bool FakeWriter(platform::FileHandle fd, const platform::FaultInfo&, uint32_t dumpType) {
  Attempts.push_back(dumpType);
  std::string dump = SampleDump(100000);
  if (write(fd, dump.data(), dump.size() / 2) < 0) return false;  // what a failing writer leaves
  if ((dumpType & FailMask) || FailAlways) return false;
  return pwrite(fd, dump.data(), dump.size(), 0) == static_cast<ssize_t>(dump.size());
}

TEST_F(DumpStepTest, RetriesWithFewerFlagsAndRecordsTheOnesThatWorked) {
  struct Case {
    uint32_t failMask;
    bool failAlways;
    std::vector<uint32_t> attempts;
    const char* log;
  };
  // Each retry drops the highest flag still set: 0x1A25, 0xA25, 0x225 and so on down to 0. Six set
  // bits make seven attempts. The size line appears only when one of them worked.
  const Case cases[] = {
      {0, false, {0x1A25}, "---- dump info ----\r\n size=100000 flags=1a25\r\n"},
      {0x1000, false, {0x1A25, 0xA25}, "---- dump info ----\r\n size=100000 flags=a25\r\n"},
      {0, true, {0x1A25, 0xA25, 0x225, 0x25, 0x5, 0x1, 0x0}, "---- dump info ----\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failMask);
    FailMask = c.failMask;
    FailAlways = c.failAlways;
    Attempts.clear();
    CrashState.dumpType = kDefaultDumpType;
    ASSERT_EQ(ftruncate(logFd, 0), 0);
    // ftruncate does not move the file position; without this the next log would begin with a gap
    // of zero bytes.
    ASSERT_EQ(lseek(logFd, 0, SEEK_SET), 0);
    SetDumpWriter(&FakeWriter);
    DumpStep(logFd, platform::FaultRecord{});
    EXPECT_EQ(Attempts, c.attempts);
    EXPECT_EQ(ReadAll(folder + "log"), c.log);
    std::string dump = ReadAll(folder + "zyvrel_exception.dmp");
    ASSERT_FALSE(dump.empty());
    // 0x78 is the first byte of a zlib stream with the usual 32 KiB window.
    EXPECT_EQ(static_cast<unsigned char>(dump[0]), 0x78);
    // The file holds one zlib stream of what the writer left.
    size_t plain = c.failAlways ? 50000 : 100000;
    EXPECT_TRUE(Inflate(dump, plain) == SampleDump(100000).substr(0, plain));
  }
  // A later crash starts from the reduced flags.
  EXPECT_EQ(CrashState.dumpType, 0u);
}

TEST_F(DumpStepTest, DeflateInPlace) {
  std::string path = folder + "f";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(DeflateInPlace(fd));  // an empty file cannot be mapped: left as it is
  std::mt19937 rng(3);
  std::string noise(300000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  ASSERT_EQ(write(fd, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
  EXPECT_TRUE(DeflateInPlace(fd));  // incompressible data still fits n + 4096
  close(fd);
  std::string packed = ReadAll(path);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 random bytes.
  EXPECT_TRUE(Inflate(packed, noise.size()) == noise);
}

TEST(DeflateToBuf, FailsWhenTheOutputDoesNotFit) {
  std::mt19937 rng(5);
  std::vector<uint8_t> noise(50000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  VBuf small(1000);
  EXPECT_FALSE(DeflateToBuf(noise.data(), static_cast<uint32_t>(noise.size()), small));
  // Random bytes grow only by a few bytes per stored block and zlib's short framing, far less than
  // the 4096 spare ones.
  VBuf room(static_cast<uint32_t>(noise.size()) + 4096);
  ASSERT_TRUE(DeflateToBuf(noise.data(), static_cast<uint32_t>(noise.size()), room));
  EXPECT_GT(room.used, noise.size());  // stored blocks: a little larger than the input
  EXPECT_LE(room.used, room.committed);
}

}  // namespace
}  // namespace zyvrel
