// The engine on real files through both read back ends: reads that fail in the kernel, and walks
// over trees full of things that cannot be hashed. Nothing stays open, nothing stays in flight,
// and the files after a failure get their right digests.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/printer.h"
#include "engine/hashjob.h"
#include "engine/walker.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {
namespace {

using platform::ReaderKind;

// Every open descriptor of this process and what it names.
std::map<int, std::string> OpenFds() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* d = readdir(dir)) {
    int fd = atoi(d->d_name);
    if (d->d_name[0] == '.' || fd == dirfd(dir)) continue;
    char target[4096];
    ssize_t n =
        readlink(("/proc/self/fd/" + std::string(d->d_name)).c_str(), target, sizeof target - 1);
    fds[fd] = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return fds;
}

std::string Capture(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  FlushOut();
  std::string s = testing::internal::GetCapturedStdout();
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(n);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

std::string HexDigest(HashAlgo algo, const std::vector<uint8_t>& data) {
  DigestCtx ctx(algo);
  ctx.Update(data.data(), static_cast<uint32_t>(data.size()));
  uint8_t out[kMaxDigestBytes];
  ctx.Final(out);
  char hex[2 * kMaxDigestBytes + 1];
  BinToHexA(out, static_cast<int>(AlgoSize(algo)), hex);
  return hex;
}

class RealReaders : public testing::TestWithParam<ReaderKind> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zyvrel-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    before = OpenFds();
    SetUpJob(job, HashAlgo::Md5, 0, 0, 0, GetParam());
    if (!JobCanRead(job)) GTEST_SKIP() << "this back end cannot be set up here";
  }
  void TearDown() override {
    TearDownJob(job);
    EXPECT_EQ(OpenFds(), before) << "a descriptor was left open";
    StopOnError = 1;
    Recursive = 0;
    EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
  }

  std::string Walk(const std::string& pattern) {
    std::vector<wchar_t> path(kPathUnits);
    StrCpyNW(path.data(), U8toWTmp(pattern.c_str()), kPathUnits);
    int nameIndex = static_cast<int>(wcsrchr(path.data(), L'/') - path.data()) + 1;
    ResultPrinter printer(OutputFormat::Zyvrel);
    return Capture([&] { EXPECT_TRUE(WalkDir(job, path.data(), nameIndex, 0, printer)); });
  }

  std::string dir;
  std::map<int, std::string> before;
  HashJob job;
};

// A descriptor that cannot be read fails every read in the kernel: io_uring reports it when the
// read is waited for, pread when it is issued. The reads still in flight behind the failed one
// are waited out, so the next file may use every window at once.
TEST_P(RealReaders, KernelReadErrorsLeaveTheJobUsable) {
  const std::vector<uint8_t> data = Noise(3 * 1048576 + 5, 1);
  const std::string path = dir + "/f";
  WriteFile(path, data);
  const bool uring = std::string(job.reader.ops->name) == "io_uring";
  for (int round = 0; round < 2; ++round) {
    int writeOnly = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    job.digest.ReinitIfUsed();
    std::wstring failure;
    int failErr = 0;
    EXPECT_FALSE(ReadAndDigest(job, writeOnly, data.size(), L"w", &failure, &failErr));
    close(writeOnly);
    EXPECT_EQ(failure, uring ? L"ReadFileWait err (9) in \"w\"\n" : L"ReadFile err (9) in \"w\"\n");
    EXPECT_EQ(failErr, 9);
    EXPECT_EQ(job.files, static_cast<uint64_t>(round));

    int err = 0;
    platform::FileHandle fd = platform::OpenForRead(U8toWTmp(path.c_str()), false, &err);
    ASSERT_NE(fd, platform::kInvalidFile);
    job.digest.ReinitIfUsed();
    std::wstring unused;
    EXPECT_TRUE(ReadAndDigest(job, fd, data.size(), L"f", &unused));
    platform::CloseFile(fd);
    uint8_t out[kMaxDigestBytes];
    job.digest.Final(out);
    char hex[2 * kMaxDigestBytes + 1];
    BinToHexA(out, 16, hex);
    EXPECT_EQ(hex, HexDigest(HashAlgo::Md5, data));
    EXPECT_EQ(job.files, static_cast<uint64_t>(round) + 1);
  }
}

// A walk over everything that cannot be hashed, beside files that can: one message for each,
// the right digest for the rest, and no descriptor left open.
TEST_P(RealReaders, WalkOverUnhashableEntriesKeepsNoDescriptor) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  const std::vector<uint8_t> a = Noise(100000, 2), b = Noise(65536, 3);
  WriteFile(dir + "/a", a);
  WriteFile(dir + "/sub/b", b);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/null").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("..", (dir + "/sub/up").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", dir.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  StopOnError = 0;
  Recursive = 1;
  const std::string text = Walk(dir + "/*");
  close(sock);
  const std::vector<std::string> expected = {
      dir + "/ :",
      "  md5 <" + HexDigest(HashAlgo::Md5, a) + ">: a",
      "Can't open \"fifo\" (not a regular file)",
      "Can't open \"null\" (not a regular file)",
      "Can't open \"dangling\" (2)",
      "Can't open \"sock\" (not a regular file)",
      dir + "/sub/ :",
      "  md5 <" + HexDigest(HashAlgo::Md5, b) + ">: b",
      "\"" + dir + "/sub/up\" leads back into the walk; not entered",
  };
  // The kernel's directory order decides the order within each directory.
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), expected.size()) << text;
  EXPECT_EQ(lines[0], expected[0]);
  const auto sub = std::find(lines.begin(), lines.end(), expected[6]);
  ASSERT_NE(sub, lines.end()) << text;
  std::vector<std::string> top(lines.begin() + 1, sub), below(sub + 1, lines.end());
  std::vector<std::string> wantTop(expected.begin() + 1, expected.begin() + 6);
  std::vector<std::string> wantBelow(expected.begin() + 7, expected.end());
  std::sort(top.begin(), top.end());
  std::sort(wantTop.begin(), wantTop.end());
  std::sort(below.begin(), below.end());
  std::sort(wantBelow.begin(), wantBelow.end());
  EXPECT_EQ(top, wantTop);
  EXPECT_EQ(below, wantBelow);
  EXPECT_EQ(job.files, 2u);
  EXPECT_EQ(job.bytes, a.size() + b.size());
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, RealReaders,
                         testing::Values(ReaderKind::Uring, ReaderKind::Sync),
                         [](const testing::TestParamInfo<ReaderKind>& info) {
                           return info.param == ReaderKind::Uring ? "Uring" : "Sync";
                         });

}  // namespace
}  // namespace zyvrel
