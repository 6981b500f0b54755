// POSIX back end: lexical full paths, wildcard matching and both readers on a real file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dir.h"
#include "platform/file.h"
#include "platform/reader.h"
#include "support/text.h"

namespace zyvrel::platform {
namespace {

TEST(FullPath, FoldsLexically) {
  struct Case {
    const wchar_t* src;
    const wchar_t* out;
    int filePart;
  };
  const Case cases[] = {
      {L"/a/b/../c", L"/a/c", 3}, {L"//a///b/", L"/a/b/", -1},
      {L"/a/./b/.", L"/a/b", 3},  {L"/..", L"/", -1},
      {L"/", L"/", -1},           {L"/a/*", L"/a/*", 3},
      {L"/x/../../y", L"/y", 1},
  };
  for (const Case& c : cases) {
    wchar_t out[64];
    int part = 0, err = 0;
    EXPECT_EQ(FullPath(c.src, out, 64, &part, &err), static_cast<int>(wcslen(c.out))) << c.src;
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(part, c.filePart) << c.src;
  }
  wchar_t out[8];
  int part = 0, err = 0;
  EXPECT_EQ(FullPath(L"/abcdefghij", out, 8, &part, &err), 0);
  EXPECT_NE(err, 0);
}

TEST(FullPath, RelativeJoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::vector<wchar_t> out(8192);
  int part = 0, err = 0;
  ASSERT_GT(FullPath(L"x/../y", out.data(), 8192, &part, &err), 0);
  std::wstring expect = U8toWTmp(cwd);
  expect += expect == L"/" ? L"y" : L"/y";
  EXPECT_EQ(std::wstring(out.data()), expect);
}

// The rules both systems share, and where the shell's differ from FindFirstFile's.
TEST(MatchPattern, Rules) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool posix;
    bool windows;
  };
  const Case cases[] = {
      {L"*.*", L"a.txt", true, true}, {L"*.*", L"README", false, true},
      {L"*.*", L"", false, true},     {L"*.*", L".profile", true, true},
      {L"a.*", L"a", false, true},    {L"a.*", L"a.c", true, true},
      {L"a.*", L"ab", false, false},  {L"*.txt", L"a", false, false},
      {L"?.*", L"x", false, true},    {L"*.*.*", L"a.b", false, true},
      {L"*", L"README", true, true},  {L"*.", L"a.", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name, WildcardRules::Posix), c.posix)
        << c.pattern << " " << c.name;
    EXPECT_EQ(MatchPattern(c.pattern, c.name, WildcardRules::Windows), c.windows)
        << c.pattern << " " << c.name;
  }
}

TEST(MatchPattern, SharedRules) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  };
  const Case cases[] = {
      {L"*", L"anything", true},
      {L"*", L"", true},
      {L"a*", L"abc", true},
      {L"*.txt", L"a.txt", true},
      {L"*.txt", L"a.txt.gz", false},
      {L"?", L"a", true},
      {L"?", L"", false},
      {L"a?c", L"abc", true},
      {L"a?c", L"ac", false},
      {L"*a*b", L"xxaxxb", true},
      {L"*a*b", L"xxaxxbc", false},
      {L"A*", L"abc", false},
      {L"**", L"x", true},
      {L"a*b*c", L"abbbc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

// Both readers give the same bytes for a real file, direct and through the cache, in a pipeline
// of two slots over seven reads: io_uring's later reads go to the ring with the submission
// thread for a slow consumer, while the first ones are still waited for on the own ring. The
// last read reaches past the end and transfers only what the file holds.
TEST(Readers, ReadARealFile) {
  char dir[] = "/tmp/zyvrel-readers-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  constexpr uint32_t kUnit = 65536, kSize = 6 * kUnit + 1000;
  std::vector<char> data(kSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  std::wstring wpath = U8toWTmp(path.c_str());

  for (ReaderKind kind : {ReaderKind::Uring, ReaderKind::Sync}) {
    for (Consumer consumer : {Consumer::Fast, Consumer::Slow}) {
      for (bool cache : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(kind) << static_cast<int>(consumer) << cache);
        Reader reader;
        int err = 0;
        if (!OpenReader(&reader, 2, kind, consumer, &err)) {
          GTEST_LOG_(INFO) << "io_uring not available here (" << err << ")";
          continue;
        }
        FileHandle fd = OpenForRead(wpath.c_str(), cache, &err);
        ASSERT_NE(fd, kInvalidFile);
        uint64_t size = 0;
        ASSERT_TRUE(FileSize(fd, &size, &err));
        EXPECT_EQ(size, data.size());
        void* mem = nullptr;
        ASSERT_EQ(posix_memalign(&mem, 4096, 2 * kUnit), 0);
        char* buf = static_cast<char*>(mem);
        std::vector<char> seen;
        const uint32_t reads = (kSize + kUnit - 1) / kUnit;
        auto start = [&](uint32_t i) {
          uint32_t got = 0, want = i + 1 < reads ? kUnit : kSize % kUnit;
          ReadStart r = reader.ops->start(reader.impl, fd, i % 2, buf + i % 2 * kUnit, kUnit, want,
                                          uint64_t{i} * kUnit, &got, &err);
          EXPECT_NE(r, ReadStart::Failed) << i;
        };
        start(0);
        start(1);
        for (uint32_t i = 0; i < reads; ++i) {
          uint32_t got = 0;
          ASSERT_TRUE(reader.ops->wait(reader.impl, fd, i % 2, &got, &err)) << i << " " << err;
          EXPECT_EQ(got, i + 1 < reads ? kUnit : kSize % kUnit) << i;
          seen.insert(seen.end(), buf + i % 2 * kUnit, buf + i % 2 * kUnit + got);
          if (i + 2 < reads) start(i + 2);
        }
        EXPECT_TRUE(seen == data);
        free(mem);
        CloseFile(fd);
        CloseReader(&reader);
      }
    }
  }
  unlink(path.c_str());
  rmdir(dir);
}

TEST(OpenForRead, RefusesWhatIsNoRegularFile) {
  int err = 0;
  EXPECT_EQ(OpenForRead(L"/dev/null", false, &err), kInvalidFile);
  EXPECT_EQ(err, kErrNotRegularFile);
  EXPECT_EQ(OpenForRead(L"/nonexistent/zyvrel", false, &err), kInvalidFile);
  EXPECT_EQ(err, ENOENT);
  std::wstring tooLong(5000, L'a');
  tooLong[0] = L'/';
  EXPECT_EQ(OpenForRead(tooLong.c_str(), false, &err), kInvalidFile);
  EXPECT_EQ(err, ENAMETOOLONG);
}

// The default mode reads a file from the page cache when its data is there (all of it, or all
// but a sixteenth), and bypasses the cache for anything else; --use_cache never bypasses it.
TEST(OpenFileForRead, BypassesTheCacheForWhatIsNotInIt) {
  char dir[] = "/var/tmp/zyvrel-cached-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  // Pages are dropped in whole 2 MiB steps: the cache may hold the file in folios that large,
  // which it gives up only as a whole.
  constexpr size_t kPages = 16384, kPage = 4096;
  const std::vector<char> data(kPages * kPage, 'z');
  const int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(fsync(w), 0);  // clean pages, which the cache gives up when asked
  close(w);
  const std::wstring wpath = U8toWTmp(path.c_str());
  const int probe = open(path.c_str(), O_RDONLY | O_DIRECT);
  if (probe < 0) GTEST_SKIP() << "this file system refuses direct reads";
  close(probe);

  // (pages dropped from the cache, with --use_cache, read direct, found in the cache)
  const struct {
    size_t dropped;
    bool useCache;
    bool direct;
    bool cached;
  } cases[] = {
      {0, false, false, true},          {kPages / 32, false, false, true},
      {kPages / 2, false, true, false}, {kPages, false, true, false},
      {kPages, true, false, false},     {0, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dropped << " dropped, use_cache " << c.useCache);
    // The kernel may take pages back between the read that puts the file in the cache and the
    // open that looks at it (a machine short of memory does): the cached cases set the cache up
    // again a few times before they count as failed.
    for (int attempt = 0;; ++attempt) {
      const int r = open(path.c_str(), O_RDONLY);
      ASSERT_GE(r, 0);
      std::vector<char> back(data.size());
      ASSERT_EQ(pread(r, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
      // (a length of 0 would mean the whole file)
      if (c.dropped) {
        ASSERT_EQ(posix_fadvise(r, 0, static_cast<off_t>(c.dropped * kPage), POSIX_FADV_DONTNEED),
                  0);
      }
      close(r);
      OpenedFile opened;
      int err = 0;
      ASSERT_TRUE(OpenFileForRead(wpath.c_str(), c.useCache, &opened, &err)) << err;
      CloseFile(opened.handle);
      if (c.cached && !opened.cached && attempt < 8) continue;
      EXPECT_EQ(opened.size, data.size());
      EXPECT_EQ(opened.direct, c.direct);
      EXPECT_EQ(opened.cached, c.cached);
      break;
    }
  }
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace zyvrel::platform
