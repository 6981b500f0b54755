// Linux back end: open files mapped for digesting. A file cut short under its mapping reads as
// zeros past its new end, on any thread, instead of ending the process with SIGBUS; the view
// says so, the other views do not; a bus error outside every view still reaches the handler
// that was there before.
#include "platform/filemap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace zyvrel::platform {
namespace {

constexpr size_t kSize = 3 * 1024 * 1024 + 777;

std::string Pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 131 + (i >> 12));
  return s;
}

// The sum of every byte of the view, read on another thread, as a digest would read it.
uint64_t SumOnThread(const MappedFile& view) {
  uint64_t sum = 0;
  std::thread t([&] {
    for (uint64_t i = 0; i < view.size; ++i) sum += view.data[i];
  });
  t.join();
  return sum;
}

uint64_t Sum(const std::string& s, size_t from = 0) {
  uint64_t sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += static_cast<unsigned char>(s[i]);
  return sum;
}

TEST(MapOpenFile, AFileCutShortUnderTheViewReadsZerosPastItsEnd) {
  testing::TempDir dir("filemap");
  const std::string whole = Pattern(kSize, 1), other = Pattern(kSize, 2);
  testing::WriteAll(dir / "cut", whole);
  testing::WriteAll(dir / "kept", other);
  const int cut = open((dir / "cut").c_str(), O_RDONLY | O_CLOEXEC);
  const int kept = open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cut, 0);
  ASSERT_GE(kept, 0);
  MappedFile a, b;
  int err = 0;
  ASSERT_TRUE(MapOpenFile(cut, kSize, &a, &err)) << err;
  ASSERT_TRUE(MapOpenFile(kept, kSize, &b, &err)) << err;
  EXPECT_EQ(std::memcmp(a.data, whole.data(), kSize), 0);

  // Cut short where no page boundary is, after its pages were read once through the view.
  const size_t keep = 1000000;
  const int writer = open((dir / "cut").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(ftruncate(writer, keep), 0);
  close(writer);
  const uint64_t sum = SumOnThread(a);
  EXPECT_TRUE(MappingFaulted(a));
  // What is left of the file reads as it is; everything from the first lost page is zero.
  const size_t lostFrom = (keep + MapGranule() - 1) / MapGranule() * MapGranule();
  EXPECT_GE(sum, Sum(whole.substr(0, keep)));
  EXPECT_LE(sum, Sum(whole.substr(0, lostFrom)));
  for (size_t i = lostFrom; i < kSize; i += 4096) ASSERT_EQ(a.data[i], 0) << i;

  EXPECT_EQ(SumOnThread(b), Sum(other));
  EXPECT_FALSE(MappingFaulted(b));
  // Pages let go are read again from the file.
  DropMappedPages(b, 0, 2 * MapGranule());
  EXPECT_EQ(SumOnThread(b), Sum(other));
  EXPECT_FALSE(MappingFaulted(b));

  UnmapOpenFile(&a);
  UnmapOpenFile(&b);
  EXPECT_EQ(a.data, nullptr);
  close(cut);
  close(kept);

  // The table's entries are given back: many more views than it holds, one after another.
  for (int i = 0; i < 2000; ++i) {
    const int fd = open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC);
    MappedFile v;
    ASSERT_TRUE(MapOpenFile(fd, kSize, &v, &err)) << i << " " << err;
    EXPECT_EQ(v.data[kSize - 1], static_cast<uint8_t>(other[kSize - 1]));
    EXPECT_FALSE(MappingFaulted(v));
    UnmapOpenFile(&v);
    close(fd);
  }
}

std::atomic<int> EarlierHandlerRan{0};
void EarlierHandler(int) {
  EarlierHandlerRan.fetch_add(1);
}

TEST(MapOpenFile, ABusErrorOutsideTheViewsReachesTheHandlerBefore) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = &EarlierHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &sa, &old), 0);
  testing::TempDir dir("filemap");
  testing::WriteAll(dir / "f", Pattern(kSize, 3));
  const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  MappedFile v;
  int err = 0;
  ASSERT_TRUE(MapOpenFile(fd, kSize, &v, &err)) << err;  // its handler goes in front
  raise(SIGBUS);
  EXPECT_EQ(EarlierHandlerRan.load(), 1);
  EXPECT_FALSE(MappingFaulted(v));
  UnmapOpenFile(&v);
  close(fd);
  sigaction(SIGBUS, &old, nullptr);
}

TEST(MapOpenFile, RefusesAnEmptyView) {
  MappedFile v;
  int err = 0;
  EXPECT_FALSE(MapOpenFile(0, 0, &v, &err));
  EXPECT_EQ(v.data, nullptr);
}

}  // namespace
}  // namespace zyvrel::platform
