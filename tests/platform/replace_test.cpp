// A file replaced whole (Linux back end): the temporary file is new, exclusive and beside its
// target with the target's mode; the rename replaces the target; the temporary files of gone
// processes are removed and those of running ones kept; the stamp of a path is its file's.
#include "platform/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "support/text.h"
#include "temp_dir.h"

namespace zyvrel {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ReplaceFile, TemporaryFileThenRenameOverTheTarget) {
  testing::TempDir dir("replace");
  const std::string target = dir / "m.json";
  testing::WriteAll(target, "old\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::wstring wide = U8toWString(target);
  std::wstring temp;
  int err = 0;
  const platform::FileHandle f = platform::CreateTempBeside(wide.c_str(), &temp, &err);
  ASSERT_NE(f, platform::kInvalidFile) << err;
  EXPECT_EQ(WtoU8String(temp.c_str()), target + "." + std::to_string(getpid()) + ".zyvrel-tmp");
  struct stat st;
  ASSERT_EQ(stat(WtoU8String(temp.c_str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A second one of the same name is refused, never opened.
  std::wstring again;
  EXPECT_EQ(platform::CreateTempBeside(wide.c_str(), &again, &err), platform::kInvalidFile);
  EXPECT_EQ(err, EEXIST);
  ASSERT_TRUE(platform::WriteFully(f, "new\n", 4, &err));
  ASSERT_TRUE(platform::SyncFile(f, &err));
  ASSERT_TRUE(platform::CloseWritten(f, &err));
  EXPECT_EQ(Read(target), "old\n");
  ASSERT_TRUE(platform::ReplaceWith(temp.c_str(), wide.c_str(), &err)) << err;
  EXPECT_EQ(Read(target), "new\n");
  EXPECT_NE(access(WtoU8String(temp.c_str()).c_str(), F_OK), 0);
}

TEST(ReplaceFile, StaleTemporaryFilesOfGoneProcessesOnly) {
  testing::TempDir dir("replace");
  const std::string target = dir / "m.json";
  pid_t gone = 4194000;
  while (kill(gone, 0) == 0 || errno != ESRCH) --gone;
  const std::string stale = target + "." + std::to_string(gone) + ".zyvrel-tmp";
  const std::string mine = target + "." + std::to_string(getpid()) + ".zyvrel-tmp";
  const std::string running = target + "." + std::to_string(getppid()) + ".zyvrel-tmp";
  const std::string other = target + ".x.zyvrel-tmp";
  const std::string otherTarget = dir / "n.json." + std::to_string(gone) + ".zyvrel-tmp";
  for (const std::string& p : {stale, mine, running, other, otherTarget}) testing::WriteAll(p, "x");
  EXPECT_EQ(platform::RemoveStaleTemps(U8toWString(target).c_str()), 2);
  EXPECT_NE(access(stale.c_str(), F_OK), 0);
  EXPECT_NE(access(mine.c_str(), F_OK), 0);
  for (const std::string& p : {running, other, otherTarget}) EXPECT_EQ(access(p.c_str(), F_OK), 0);
}

TEST(ReplaceFile, StampOfAPathIsItsFiles) {
  testing::TempDir dir("replace");
  const std::string path = dir / "f";
  testing::WriteAll(path, "12345");
  platform::FileStamp stamp;
  ASSERT_TRUE(platform::StampOfPath(U8toWString(path).c_str(), &stamp));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(stamp.size, 5u);
  EXPECT_EQ(stamp.ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(platform::StampTimeNanos(stamp.written),
            int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(platform::StampTimeNanos(stamp.changed),
            int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
  // A folder, and a name that names nothing, have no stamp of a file.
  EXPECT_FALSE(platform::StampOfPath(U8toWString(dir.path()).c_str(), &stamp));
  EXPECT_FALSE(platform::StampOfPath(U8toWString(dir / "none").c_str(), &stamp));
}

}  // namespace
}  // namespace zyvrel
