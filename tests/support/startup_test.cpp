// Process start-up: the kernel version record, the two process-wide paths, InitProcess once and
// the locale it applies.
#include "support/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/text.h"

namespace zyvrel {
namespace {

using testing::ExitedClean;
using testing::RunInChild;

TEST(ParseKernelRelease, Numbers) {
  struct Case {
    const char* release;
    uint32_t major, minor, patch;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"6.18.44-fc-v3296", 6, 18, 44},
      {"5.10", 5, 10, 0},
      {"3.2.84+", 3, 2, 84},
      {"4.19.0.1", 4, 19, 0},
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
      {nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    platform::OsVersionInfo v = platform::ParseKernelRelease(c.release);
    EXPECT_EQ(v.majorVersion, c.major) << (c.release ? c.release : "null");
    EXPECT_EQ(v.minorVersion, c.minor);
    EXPECT_EQ(v.buildNumber, c.patch);
    EXPECT_EQ(v.servicePackMajor + v.servicePackMinor + v.suiteMask, 0u);
  }
}

TEST(OsVersion, ReadBeforeMain) {
  const platform::OsVersionInfo now = platform::QueryOsVersion();
  // Nothing in this test fills OsVersion. It must already hold what a fresh query returns.
  EXPECT_GE(OsVersion.majorVersion, 3u);
  EXPECT_EQ(OsVersion.majorVersion, now.majorVersion);
  EXPECT_EQ(OsVersion.minorVersion, now.minorVersion);
  EXPECT_EQ(OsVersion.buildNumber, now.buildNumber);
  EXPECT_TRUE(UploadAgent.empty());
  EXPECT_TRUE(UploadHeaders.empty());
}

TEST(ModulePath, IsTheRunningExecutableAndKept) {
  char self[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
  ASSERT_GT(n, 0);
  // readlink writes no terminator. The array has one element more than the length passed, so this
  // index is in range even when PATH_MAX bytes come back.
  self[n] = 0;
  const wchar_t* path = ModulePath();
  EXPECT_STREQ(WtoU8Tmp(path), self);
  EXPECT_EQ(ModulePath(), path);  // taken once
}

TEST(SystemDir, HoldsTheCLibrary) {
  const wchar_t* dir = SystemDir();
  ASSERT_NE(dir[0], 0);
  EXPECT_EQ(dir[0], L'/');
  std::string libc = std::string(WtoU8Tmp(dir)) + "/libc.so.6";
  struct stat st;
  EXPECT_EQ(stat(libc.c_str(), &st), 0) << libc;
  // Compares addresses, not text: the second call must hand back the same storage.
  EXPECT_EQ(SystemDir(), dir);
}

// Start-up changes the process for good, so each case runs in a child of its own.
TEST(InitProcess, RunsOnceFromManyThreads) {
  const int status = RunInChild([] {
    // The checks return different numbers, so a failure tells which step went wrong.
    if (StartupDone.load() != 0) return 1;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { InitProcess(); });
    for (auto& t : threads) t.join();
    if (StartupDone.load() != 1) return 2;
    InitProcess();  // a later call returns at once
    return StartupDone.load() == 1 ? 0 : 3;
  });
  EXPECT_TRUE(ExitedClean(status)) << status;
}

TEST(InitProcess, TakesTextLocaleButNotNumbers) {
  const int status = RunInChild([] {
    // LC_ALL outranks LANG and the single LC_ variables, so it has to go before the two settings
    // below can count.
    unsetenv("LC_ALL");
    setenv("LANG", "C.UTF-8", 1);
    // Set so that the "C" expected below shows the variable being passed over, not merely absent.
    setenv("LC_NUMERIC", "C.UTF-8", 1);
    InitProcess();
    if (strcmp(setlocale(LC_CTYPE, nullptr), "C.UTF-8") != 0) return 1;
    if (strcmp(setlocale(LC_MESSAGES, nullptr), "C.UTF-8") != 0) return 2;
    if (strcmp(setlocale(LC_NUMERIC, nullptr), "C") != 0) return 3;
    char num[16];
    // printf takes its decimal point from LC_NUMERIC.
    snprintf(num, sizeof num, "%.1f", 2.5);
    return strcmp(num, "2.5") == 0 ? 0 : 4;
  });
  EXPECT_TRUE(ExitedClean(status)) << status;
}

}  // namespace
}  // namespace zyvrel
