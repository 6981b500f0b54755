// Unit tests of the Win32 back end, run under Wine: unbuffered reads that cannot be misaligned,
// the pipeline's requests on real files, full paths, enumeration and the UTF-16 codec.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "engine/hashjob.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/reader.h"
#include "platform/text.h"
#include "support/text.h"

namespace zyvrel {
namespace {

// A folder of its own below the temporary folder, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // GetTempPathW ends its result with a backslash, so the name follows directly. The process id
    // keeps parallel runs apart.
    path_ = std::wstring(base) + L"zyvrel-win32-test-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDir() {
    for (const std::wstring& f : files_) DeleteFileW(f.c_str());
    // RemoveDirectoryW takes empty folders only, which is why the files go first. Whatever a test
    // creates here without Write it must remove itself, as the enumeration test does with its
    // subfolder.
    RemoveDirectoryW(path_.c_str());
  }
  std::wstring Write(const std::wstring& name, const std::vector<uint8_t>& bytes) {
    const std::wstring p = path_ + L"\\" + name;
    // CREATE_ALWAYS replaces a file of the same name. The pipeline test relies on this when it
    // writes the same names again for its next setting; the path is then listed twice and the
    // second delete finds nothing.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // An ASSERT would not compile here, since it returns no value and this function returns a
    // string.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    if (!bytes.empty()) WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    files_.push_back(p);
    return p;
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  std::vector<std::wstring> files_;
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // A xorshift generator with a fixed seed, so a second call with the same length gives the same
  // bytes and tests can rebuild the expected contents. The seed must not be 0, as the shifts and
  // xors would then yield zeros forever.
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

TEST(OverlappedReader, RefusesEveryMisalignedRequestAndReadsAlignedOnes) {
  TempDir dir;
  const std::wstring file = dir.Write(L"data.bin", Pattern(100000));
  int err = 0;
  platform::FileHandle h = platform::OpenForRead(file.c_str(), false, &err);
  ASSERT_NE(h, platform::kInvalidFile) << err;
  platform::Reader reader;
  ASSERT_TRUE(
      platform::OpenReader(&reader, 2, platform::ReaderKind::Auto, platform::Consumer::Fast, &err));
  // VirtualAlloc places a new region on a 64 KiB boundary, so buf itself is aligned and the
  // offsets in the cases alone decide the misalignment.
  auto* buf = static_cast<uint8_t*>(VirtualAlloc(nullptr, 1 << 17, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(buf, nullptr);
  struct Case {
    uint32_t bufOffset, len;
    uint64_t fileOffset;
  };
  // Each case breaks one of the three conditions: buffer address, length or file offset has to be
  // a multiple of 4096. Multiples of 512 are refused as well, so a disk with small sectors cannot
  // hide a mistake.
  for (const Case& c : {Case{512, 32768, 0}, Case{0, 1000, 0}, Case{0, 32768, 512},
                        Case{1, 32768, 0}, Case{0, 32768, 4095}}) {
    uint32_t got = 0;
    EXPECT_EQ(reader.ops->start(reader.impl, h, 0, buf + c.bufOffset, c.len, c.len, c.fileOffset,
                                &got, &err),
              platform::ReadStart::Failed)
        << c.bufOffset << " " << c.len << " " << c.fileOffset;
    EXPECT_EQ(err, ERROR_INVALID_PARAMETER);
  }
  uint32_t got = 0;
  // The length is a full 128 KiB, though just 100000 - 65536 = 34464 bytes are wanted and left in
  // the file. The wanted count need not be aligned; the length, the buffer and the offset must be.
  platform::ReadStart start =
      reader.ops->start(reader.impl, h, 1, buf, 1 << 17, 100000 - 65536, 65536, &got, &err);
  ASSERT_NE(start, platform::ReadStart::Failed) << err;
  ASSERT_TRUE(reader.ops->wait(reader.impl, h, 1, &got, &err)) << err;
  EXPECT_EQ(got, 100000u - 65536u);
  EXPECT_EQ(memcmp(buf, Pattern(100000).data() + 65536, got), 0);
  // The reader goes first, before the file handle and the buffer that its request used.
  platform::CloseReader(&reader);
  platform::CloseFile(h);
  VirtualFree(buf, 0, MEM_RELEASE);
}

// The real read back end behind a table that records every request the pipeline makes.
const platform::ReadOps* RealOps = nullptr;
// Entries read "buffer address/length/file offset". The list and the counter are reset for each
// file.
std::vector<std::string> Misaligned;
int Requests = 0;

platform::ReadStart CheckedStart(void* impl, platform::FileHandle file, uint32_t slot, void* buf,
                                 uint32_t len, uint32_t want, uint64_t offset, uint32_t* got,
                                 int* err) {
  ++Requests;
  // A bit below 4096 that is set in any of the three values survives the OR, so one remainder
  // checks them together: a length of 1000 leaves 1000 at least in part and is caught. Asking for
  // more bytes than the buffer length is recorded too.
  if ((reinterpret_cast<uintptr_t>(buf) | len | offset) % 4096 != 0 || want > len) {
    Misaligned.push_back(std::to_string(reinterpret_cast<uintptr_t>(buf)) + "/" +
                         std::to_string(len) + "/" + std::to_string(offset));
  }
  // The request is passed on even after it was recorded, so the real result and the digest can
  // still be checked.
  return RealOps->start(impl, file, slot, buf, len, want, offset, got, err);
}

TEST(Pipeline, EveryRequestOfEveryFileIsAlignedForUnbufferedReads) {
  TempDir dir;
  struct Setting {
    uint32_t unitKiB, ovl;
  };
  // The sizes lie on and beside the 4 KiB, 32 KiB, 64 KiB and 1 MiB steps, where a last short unit
  // begins or disappears. The largest needs several units at any of the settings.
  const uint64_t sizes[] = {1,
                            4095,
                            4096,
                            4097,
                            32767,
                            32768,
                            40960,
                            65535,
                            65537,
                            1048575,
                            1048576,
                            1048577,
                            3 * 1048576 + 12345};
  for (const Setting& s : {Setting{1024, 8}, Setting{32, 1}, Setting{64, 3}, Setting{256, 2}}) {
    HashJob job;
    SetUpJob(job, HashAlgo::Xxh3, 0, s.unitKiB * 1024, s.ovl);
    ASSERT_TRUE(JobCanRead(job));
    RealOps = job.reader.ops;
    // A copy of the table with one entry exchanged: the other operations stay the real ones, and
    // the shared table is left untouched.
    platform::ReadOps checked = *job.reader.ops;
    checked.start = &CheckedStart;
    job.reader.ops = &checked;
    for (uint64_t size : sizes) {
      const std::vector<uint8_t> bytes = Pattern(static_cast<size_t>(size));
      const std::wstring file = dir.Write(L"f" + std::to_wstring(size), bytes);
      int err = 0;
      platform::FileHandle h = platform::OpenForRead(file.c_str(), false, &err);
      ASSERT_NE(h, platform::kInvalidFile);
      // The job is used again for the next size, so its digest has to start afresh or it would
      // include the file before.
      job.digest.Init(HashAlgo::Xxh3);
      Misaligned.clear();
      Requests = 0;
      std::wstring failure;
      EXPECT_TRUE(ReadAndDigest(job, h, size, file.c_str(), &failure)) << failure;
      platform::CloseFile(h);
      // Guards against an empty success: without a request, the list of misaligned ones would be
      // empty as well.
      EXPECT_GT(Requests, 0);
      // The message is evaluated only when the check fails, and then the list has a first entry,
      // so front() is not reached on an empty list.
      EXPECT_TRUE(Misaligned.empty()) << size << ": " << Misaligned.front();
      uint8_t got[kMaxDigestBytes];
      uint8_t want[kMaxDigestBytes];
      ASSERT_TRUE(job.digest.Final(got));
      // The expected value comes from one update over the bytes in memory, without the reader, so
      // lost, repeated or reordered units show up as a difference.
      DigestCtx direct(HashAlgo::Xxh3);
      direct.Update(bytes.data(), static_cast<uint32_t>(bytes.size()));
      ASSERT_TRUE(direct.Final(want));
      EXPECT_EQ(memcmp(got, want, 16), 0) << "size " << size << " unit " << s.unitKiB;
    }
    // The copied table lives in this round of the loop, while job is destroyed after it; the real
    // table has to be back before then.
    job.reader.ops = RealOps;
  }
}

TEST(FullPath, FoldsDotsAndGivesTheLastComponent) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
    int filePart;
  };
  for (const Case& c :
       {Case{L"C:\\a\\..\\b\\.\\c.txt", L"C:\\b\\c.txt", 5}, Case{L"C:\\a\\b\\", L"C:\\a\\b\\", -1},
        Case{L"\\\\?\\C:\\x\\y", L"\\\\?\\C:\\x\\y", 9}, Case{L"C:\\", L"C:\\", -1}}) {
    wchar_t out[64];
    int part = 0;
    int err = 0;
    ASSERT_GT(platform::FullPath(c.in, out, 64, &part, &err), 0) << err;
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(part, c.filePart) << static_cast<const void*>(c.in);
  }
  wchar_t small[8];
  int part = 0;
  int err = 0;
  // The path has 14 characters and the buffer 8: the result is 0, and the error must be one that
  // IsNameTooLong recognises.
  EXPECT_EQ(platform::FullPath(L"C:\\a\\long\\path", small, 8, &part, &err), 0);
  EXPECT_TRUE(platform::IsNameTooLong(err));
}

TEST(Enumeration, ListsMatchesAndTellsFoldersApart) {
  TempDir dir;
  dir.Write(L"one.txt", {1});
  dir.Write(L"two.bin", {2});
  const std::wstring sub = dir.path() + L"\\sub";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  std::vector<std::wstring> names;
  std::vector<bool> dirs;
  platform::FindEntry entry;
  int err = 0;
  const std::wstring pattern = dir.path() + L"\\*";
  platform::FindHandle find = platform::FindFirst(pattern.c_str(), &entry, &err);
  ASSERT_NE(find, nullptr) << err;
  // FindFirst has already filled entry, so the body runs once before FindNext is asked.
  do {
    names.push_back(entry.name);
    dirs.push_back(entry.isDir);
  } while (platform::FindNext(find, &entry, &err));
  // FindNext returns false both at the end and on failure; an error of 0 marks the plain end of
  // the list.
  EXPECT_EQ(err, 0);
  // Has to be read while the find handle is still open.
  platform::DirId listed = platform::FindDirId(find);
  platform::FindClose(find);
  // Removed before the checks that follow, so TempDir can delete its folder even if one of them
  // ends the test.
  RemoveDirectoryW(sub.c_str());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(dirs[i], names[i] == L"sub" || names[i] == L"." || names[i] == L"..") << i;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), L"two.bin"), names.end());
  platform::DirId direct;
  // The same folder reached by a different path must give an equal id.
  ASSERT_TRUE(platform::DirIdOf((dir.path() + L"\\.").c_str(), &direct));
  EXPECT_EQ(listed, direct);

  const std::wstring missing = dir.path() + L"\\*.none";
  // The folder exists but no name matches: null together with ERROR_FILE_NOT_FOUND, not an empty
  // listing.
  EXPECT_EQ(platform::FindFirst(missing.c_str(), &entry, &err), nullptr);
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
}

TEST(Utf16Codec, RoundTripsAndTheHelpersCutAndTerminate) {
  const char* u8 = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, u-umlaut, euro, emoji
  wchar_t w[16];
  ASSERT_EQ(platform::Utf8ToWide(u8, w, 16), 6);  // 1 + 1 + 1 + 2 (surrogates) + terminator
  // The emoji is U+1F600, stored as a surrogate pair; 0xD83D is its first half, behind the three
  // single units.
  EXPECT_EQ(w[3], 0xD83D);
  char back[16];
  // 1 + 2 + 3 + 4 bytes and the terminator.
  ASSERT_EQ(platform::WideToUtf8(w, back, 16), 11);
  EXPECT_STREQ(back, u8);
  // Without a buffer, both directions return the size needed, terminator included.
  EXPECT_EQ(platform::Utf8ToWide(u8, nullptr, 0), 6);
  EXPECT_EQ(platform::WideToUtf8(w, nullptr, 0), 11);
  // Too small: 0, whatever the converter left in the buffer (the text helpers cut and terminate).
  wchar_t cut[4];
  EXPECT_EQ(platform::Utf8ToWide(u8, cut, 4), 0);
  char cut8[6];
  EXPECT_EQ(platform::WideToUtf8(w, cut8, 6), 0);
  // The text helpers on top of it: cut to whole characters, terminated.
  wchar_t helper[5];
  EXPECT_EQ(U8toWBuf(u8, helper, 5), 4);
  EXPECT_EQ(std::wstring(helper), std::wstring(w, 4));
  char helper8[7];
  // 1 + 2 + 3 bytes fit beside the terminator, while the emoji's four do not. The helpers return
  // the length without the terminator, where the codec's functions count it.
  EXPECT_EQ(WtoU8Buf(w, helper8, 7), 6);
  EXPECT_STREQ(helper8, "a\xC3\xBC\xE2\x82\xAC");
}

}  // namespace
}  // namespace zyvrel
