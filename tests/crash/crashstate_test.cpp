// The crash reporter's set-up: the system's version text, the private crash folder and its
// refusals, the executable's identity, the build date and the whole record.
#include "crash/crashstate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/digest.h"
#include "platform/crash.h"
#include "support/startup.h"
#include "support/text.h"

namespace zyvrel {
namespace {

using testing::ExitedClean;
using testing::RunInChild;

// Checks what the crash reporter prepares before any crash, comparing it with values worked out
// separately: literal strings, the file system's stat results and a digest computed a second time.
// The folder tests point TMPDIR at a fresh directory, plant something where the crash folder
// belongs, call MakeCrashPaths, and then read the global CrashState through a shared accepted or
// refused check. The identity and time tests feed known bytes and known seconds to the helpers.
// The last test installs the whole handler in a forked child, which inherits CrashState as the
// parent left it and answers through its exit code.
std::string Narrow(const wchar_t* w) {
  return w ? WtoU8Tmp(w) : "(null)";
}

TEST(FormatOsInfo, Fields) {
  struct Case {
    platform::OsVersionInfo v;
    const char* text;
  };
  // Six fields in lower-case hex, padded to two digits but never cut: 10 gives 0a, 19045 gives
  // 4a65 and 0x100 gives 100.
  const Case cases[] = {
      {{10, 0, 19045, 0, 0, 0x100}, "0a/00/4a65/00/00/100"},
      {{6, 1, 0, 0, 0, 0}, "06/01/00/00/00/00"},
      {{6, 18, 44, 0, 0, 0}, "06/12/2c/00/00/00"},
      {{0, 0, 0, 0, 0, 0}, "00/00/00/00/00/00"},
  };
  for (const Case& c : cases) {
    char buf[1024];
    EXPECT_EQ(FormatOsInfo(c.v, buf, sizeof buf), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

// A fresh temporary folder as TMPDIR for one test; the previous TMPDIR comes back after.
class CrashFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char templ[] = "/tmp/zyvrel-crashtest-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    const char* old = getenv("TMPDIR");
    hadTmp_ = old != nullptr;
    // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
    // returned.
    if (old) oldTmp_ = old;
    setenv("TMPDIR", root_.c_str(), 1);
    // The expected path is built here independently of MakeCrashPaths: for effective user 1000 it
    // ends in /zyvrel-1000, without a trailing slash.
    folder_ = root_ + "/zyvrel-" + std::to_string(geteuid());
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      // An unset TMPDIR differs from an empty one, so hadTmp_ decides between restoring and
      // removing it.
      unsetenv("TMPDIR");
    }
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A refusal leaves the three paths as empty strings, not null, and no folder handle; the bare
  // file names are still set.
  static void ExpectRefused() {
    EXPECT_STREQ(CrashState.tempDir, L"");
    EXPECT_STREQ(CrashState.logPath, L"");
    EXPECT_STREQ(CrashState.dumpPath, L"");
    EXPECT_STREQ(CrashState.logName, L"zyvrel_exception.log");
    EXPECT_STREQ(CrashState.dumpName, L"zyvrel_exception.dmp");
    EXPECT_EQ(platform::CrashFolderHandle(), platform::kInvalidFile);
  }
  void ExpectAccepted() {
    EXPECT_EQ(Narrow(CrashState.tempDir), folder_ + "/");
    EXPECT_EQ(Narrow(CrashState.logPath), folder_ + "/zyvrel_exception.log");
    EXPECT_EQ(Narrow(CrashState.dumpPath), folder_ + "/zyvrel_exception.dmp");
    // lstat does not follow links, so a link standing in the folder's place would fail the folder
    // check.
    struct stat st;
    ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode has to be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    struct stat held;
    ASSERT_EQ(fstat(platform::CrashFolderHandle(), &held), 0);
    // The same inode shows that the held handle refers to the folder now at this path, not to one
    // kept from an earlier call.
    EXPECT_EQ(held.st_ino, st.st_ino);
  }

  std::string root_;
  std::string folder_;
  bool hadTmp_ = false;
  std::string oldTmp_;
};

TEST_F(CrashFolderTest, MadeWhenMissing) {
  MakeCrashPaths();
  ExpectAccepted();
  MakeCrashPaths();  // again: the values are made anew, the folder is kept
  ExpectAccepted();
}

TEST_F(CrashFolderTest, TrailingSeparatorInTmpdir) {
  // folder_ was built from root_ without the extra slash, so a doubled separator in any of the
  // paths would fail the comparison.
  setenv("TMPDIR", (root_ + "/").c_str(), 1);
  MakeCrashPaths();
  ExpectAccepted();
}

TEST_F(CrashFolderTest, OwnFolderIsTightened) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask; chmod sets 0777 whatever the umask is.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  MakeCrashPaths();
  ExpectAccepted();
}

TEST_F(CrashFolderTest, LinksAndNonFoldersAreRefused) {
  const std::string target = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  const std::string file = root_ + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    const char* what;
    std::string linkTo;  // empty: a plain file in the folder's place
  };
  const Case cases[] = {{"link to a folder", target},
                        {"link to a file", file},
                        {"dangling link", root_ + "/nothing"},
                        {"plain file", ""}};
  for (const Case& c : cases) {
    // Clears the previous round's entry. unlink removes a link itself, not its target, and its
    // failure in the first round, when nothing is there, does not matter.
    unlink(folder_.c_str());
    if (c.linkTo.empty()) {
      std::ofstream(folder_) << "x";
    } else {
      ASSERT_EQ(symlink(c.linkTo.c_str(), folder_.c_str()), 0);
    }
    MakeCrashPaths();
    SCOPED_TRACE(c.what);
    ExpectRefused();
  }
  // Never followed: the link's target is as it was, and nothing was made where a link led.
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // An accepted folder is set to 0700, so a mode still at 0755 shows that no chmod went through
  // the link.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(access((root_ + "/nothing").c_str(), F_OK), -1);
}

TEST_F(CrashFolderTest, SomeoneElsesFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const passwd* nobody = getpwnam("nobody");
  // 65534 is the customary id of nobody, used when the system has no such entry.
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  ASSERT_EQ(mkdir(folder_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  ASSERT_EQ(chown(folder_.c_str(), uid, gid), 0);
  MakeCrashPaths();
  ExpectRefused();
  struct stat st;
  ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  // The same 0777 mode is tightened on an own folder; here ownership alone makes the difference,
  // and the folder must stay as it was.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(CrashFolderTest, RelativeTmpdirFallsBackToTmp) {
  setenv("TMPDIR", "relative/dir", 1);
  MakeCrashPaths();
  // The expected path is spelled out because ExpectAccepted compares with folder_, which lies
  // under root_.
  EXPECT_EQ(Narrow(CrashState.tempDir), "/tmp/zyvrel-" + std::to_string(geteuid()) + "/");
}

// The crash handler's own check, for entries planted after the start had cleared the folder:
// each open writes only into an own regular file with one link, and never waits.
TEST_F(CrashFolderTest, CrashFilesAreOnlyOwnSoleFiles) {
  enum Kind { kMissing, kOwnFile, kFifo, kOwnHardLink, kSymlink, kFolder };
  struct Case {
    Kind kind;
    platform::CrashFileMode mode;
    bool opened;
  };
  // Links and FIFOs count as opened because a fresh regular file takes their place; the checks
  // below prove that. Only the folder makes the open fail.
  const Case cases[] = {
      {kMissing, platform::CrashFileMode::Append, true},
      {kOwnFile, platform::CrashFileMode::Append, true},
      {kOwnFile, platform::CrashFileMode::Replace, true},
      {kFifo, platform::CrashFileMode::Append, true},
      {kFifo, platform::CrashFileMode::Replace, true},
      {kOwnHardLink, platform::CrashFileMode::Append, true},
      {kOwnHardLink, platform::CrashFileMode::Replace, true},
      {kSymlink, platform::CrashFileMode::Append, true},
      {kFolder, platform::CrashFileMode::Append, false},
  };
  // OpenCrashFile gets a bare name, so the folder handle has to be in place before the first
  // round.
  MakeCrashPaths();
  ASSERT_NE(platform::CrashFolderHandle(), platform::kInvalidFile);
  const std::string name = "crash.file";
  const std::string path = folder_ + "/" + name;
  const std::string other = root_ + "/other";
  for (const Case& c : cases) {
    // Kind and mode in one number: kFifo is 2, so its rounds show 20 plus the mode's value.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + static_cast<int>(c.mode));
    // Written anew each round, so a write that went through a link shows up in this round's check.
    std::ofstream(other, std::ios::trunc) << "other";
    switch (c.kind) {
      case kMissing:
        break;
      case kOwnFile:
        std::ofstream(path, std::ios::trunc) << "kept";
        break;
      case kFifo:
        // Opening a FIFO for writing normally blocks until a reader appears; there is none here,
        // so an open that waits would hang the test.
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        break;
      case kOwnHardLink:
        ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
        break;
      case kSymlink:
        ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
        break;
      case kFolder:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
    }
    const platform::FileHandle f = platform::OpenCrashFile(name.c_str(), c.mode);
    EXPECT_EQ(f != platform::kInvalidFile, c.opened);
    if (f != platform::kInvalidFile) {
      EXPECT_TRUE(platform::WriteAll(f, "new", 3));
      platform::CloseCrashFile(f);
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // One link means the hard-linked entry was replaced, not written through.
      EXPECT_EQ(st.st_nlink, 1u);
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // Old content survives only in an own file opened for appending: "kept" and "new" give
      // "keptnew". Every other opened case starts empty.
      const bool appended = c.kind == kOwnFile && c.mode == platform::CrashFileMode::Append;
      EXPECT_EQ(text, appended ? "keptnew" : "new");
    }
    std::ifstream in(other);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "other");
    // The next round's mkfifo, link, symlink or mkdir would fail on an existing entry, and the
    // entry may be a folder.
    std::string cmd = "rm -rf '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
}

// Makes a uniquely named file that the caller has to unlink. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string WriteTemp(const std::string& bytes) {
  char path[] = "/tmp/zyvrel-ident-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

// Returns an owned string, so Wide(path).c_str() stays valid until the end of the full expression
// it is used in.
std::wstring Wide(const std::string& s) {
  return U8toWTmp(s.c_str());
}

TEST(IdentifyFile, SizeTimeAndDigest) {
  // 4095 and 4096 lie on either side of a full 4 KiB page, and 100001 spans many pages with a
  // partial last one.
  for (size_t size : {size_t{1}, size_t{3}, size_t{4095}, size_t{4096}, size_t{100001}}) {
    std::string bytes(size, 0);
    // Gives 7, 138, 13 and so on; 131 is odd, so each run of 256 bytes holds every byte value
    // once.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const std::string path = WriteTemp(bytes);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    FileIdentity id;
    ASSERT_TRUE(IdentifyFile(Wide(path).c_str(), &id)) << size;
    DigestCtx ref(HashAlgo::Xxh3);
    ref.Update(bytes.data(), static_cast<uint32_t>(size));
    uint8_t sum[kMaxDigestBytes];
    ASSERT_TRUE(ref.Final(sum));
    char hex[40];
    // 16 digest bytes become 32 hex digits, which fit the 40 with their terminator.
    BinToHexA(sum, 16, hex);
    EXPECT_STREQ(id.digest, hex) << size;
    EXPECT_EQ(id.size, size);
    const platform::CalendarTime t =
        platform::LocalTimeOf(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    EXPECT_EQ(memcmp(&id.time, &t, sizeof t), 0);
    EXPECT_GE(id.time.year, 2000);
    unlink(path.c_str());
  }
}

TEST(IdentifyFile, WhatCannotBeMappedLeavesItAlone) {
  const std::string empty = WriteTemp("");
  // An empty file cannot be mapped, the second path does not exist and the third is a folder. Each
  // round starts with a new FileIdentity, so the values checked are its initial ones.
  for (const std::string& path :
       {empty, std::string("/nonexistent-zyvrel/file"), std::string("/tmp")}) {
    FileIdentity id;
    EXPECT_FALSE(IdentifyFile(Wide(path).c_str(), &id)) << path;
    EXPECT_STREQ(id.digest, "00");
    EXPECT_EQ(id.size, 0u);
  }
  unlink(empty.c_str());
}

TEST(LocalTimeOf, FieldsInTheZoneInForce) {
  const char* oldTz = getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  struct Case {
    const char* tz;
    int64_t seconds;
    int32_t nanos;
    platform::CalendarTime want;
  };
  // The third field is the weekday with Sunday as 0: 1 January 1970 was a Thursday, 4. POSIX zone
  // signs are reversed, so XYZ-2 is two hours ahead of UTC and 22:13:20 on the 14th becomes
  // 00:13:20 on the 15th. Nanoseconds are cut, not rounded: 999999999 gives 999.
  const Case cases[] = {
      {"UTC0", 0, 0, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {"UTC0", 1700000000, 123456789, {2023, 11, 2, 14, 22, 13, 20, 123}},
      {"XYZ-2", 1700000000, 999999999, {2023, 11, 3, 15, 0, 13, 20, 999}},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // The test does not call tzset, so LocalTimeOf has to pick up the changed TZ by itself.
    const platform::CalendarTime t = platform::LocalTimeOf(c.seconds, c.nanos);
    EXPECT_EQ(memcmp(&t, &c.want, sizeof t), 0)
        << c.tz << " " << c.seconds << " " << t.year << "/" << t.month << "/" << t.day << " "
        << t.hour << ":" << t.minute;
  }
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(BuildDate, Shape) {
  const char* d = BuildDate();
  // Fatal on a mismatch, because the loop below reads 19 characters.
  ASSERT_EQ(strlen(d), 19u);
  for (int i = 0; i < 19; ++i) {
    // The shape is dddd/dd/dd dd:dd:dd; a zero separator means that a digit is expected at that
    // position.
    const char sep = i == 4 || i == 7 ? '/' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
    if (sep) {
      EXPECT_EQ(d[i], sep) << d;
    } else {
      EXPECT_TRUE(d[i] >= '0' && d[i] <= '9') << d;
    }
  }
}

// The whole record, once per process: in a child, with TMPDIR in a fresh folder. Each failed
// check ends the child with its own code.
TEST(InstallCrashHandler, FillsTheRecord) {
  char templ[] = "/tmp/zyvrel-install-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string root = templ;
  const int status = RunInChild([&root] {
    // Set in the child only, so the parent's TMPDIR needs no restoring.
    setenv("TMPDIR", root.c_str(), 1);
    if (strcmp(SelfDigest(), "00") != 0) return 1;
    // The child inherits the parent's memory, so this holds only while nothing earlier in the
    // process has filled these fields.
    if (CrashState.title != nullptr || CrashState.dumpType != 0) return 2;
    if (InstallCrashHandler(L"Zyvrel ver5.2.6") != 1) return 3;
    if (wcscmp(CrashState.title, L"Zyvrel ver5.2.6") != 0) return 4;
    if (strcmp(CrashState.titleU8, "Zyvrel ver5.2.6") != 0) return 5;
    // The stored message is still a format: its two %ls places must not be filled in yet.
    if (!wcsstr(CrashState.message, L"An exception occured.\r\n") ||
        !wcsstr(CrashState.message, L" %ls\r\n %ls.\r\n")) {
      return 6;
    }
    if (CrashState.dumpType != 0x1A25) return 7;
    if (strcmp(CrashState.version, "5.2.6") != 0) return 8;
    const std::string folder = root + "/zyvrel-" + std::to_string(geteuid()) + "/";
    if (Narrow(CrashState.logPath) != folder + "zyvrel_exception.log") return 9;
    char info[64];
    FormatOsInfo(platform::QueryOsVersion(), info, sizeof info);
    if (strcmp(CrashState.osInfo, info) != 0) return 10;
    // The module handle points at the loaded image, whose first four bytes are the ELF magic.
    if (memcmp(CrashState.moduleHandle, "\177ELF", 4) != 0) return 11;
    struct stat st;
    if (stat("/proc/self/exe", &st) != 0) return 12;
    if (CrashState.moduleSize != static_cast<uint32_t>(st.st_size)) return 13;
    if (CrashState.moduleTime.year < 2000 || CrashState.startTime.year < 2000) return 14;
    FileIdentity id;
    if (!IdentifyFile(ModulePath(), &id) || strcmp(SelfDigest(), id.digest) != 0) return 15;
    if (strlen(SelfDigest()) != 32 || CrashState.prompted != 0) return 16;
    return 0;
  });
  // Not fatal, so the folder is removed even after a failure. The raw wait status is printed: on
  // Linux exit code 9 shows as 2304, which is 9 * 256.
  EXPECT_TRUE(ExitedClean(status)) << "status " << status;
  std::string cmd = "rm -rf '" + root + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace zyvrel
