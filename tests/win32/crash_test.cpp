// Unit tests of the crash reporter's Win32 back end, run under Wine: memory probes on guarded
// pages, the 32-bit log sections of a made-up exception, the module list and stack capture, and
// the crash files with the dump's compression in place.
#include "platform/crash.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crash/crashstate.h"
#include "crash/dumpstep.h"
#include "crash/exlog.h"
#include "platform/probe.h"

namespace zyvrel {
namespace {

// One readable page between two inaccessible ones, filled with 0, 1, 2, ...
class GuardedPage {
 public:
  GuardedPage() {
    // With no address given, MEM_COMMIT reserves the range as well. The three pages start out
    // inaccessible and the middle one is then opened, so a read that leaves it on either side
    // faults.
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT, PAGE_NOACCESS));
    DWORD old = 0;
    if (base_) VirtualProtect(base_ + kPage, kPage, PAGE_READWRITE, &old);
    // The values wrap every 256 bytes, so a byte's value is its offset's low byte: page() + 256
    // starts with 00 01 02 03 again.
    for (size_t i = 0; base_ && i < kPage; ++i) page()[i] = static_cast<char>(i);
  }
  ~GuardedPage() {
    // MEM_RELEASE requires a size of 0 and the address VirtualAlloc returned; it gives back the
    // three pages together.
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  // A constructor cannot use ASSERT macros, so the tests check this before they touch the page.
  bool ok() const { return base_ != nullptr; }
  char* page() const { return base_ + kPage; }
  static constexpr size_t kPage = 4096;

 private:
  char* base_ = nullptr;
};

std::string Hex8(uintptr_t v) {
  char buf[16];
  // Keeps the low 32 bits, in upper case as the log's Code/Addr line prints the address; the
  // register rows there use lower case.
  snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
  return buf;
}

// A crash file of the temporary folder that the test owns and removes.
class CrashFile {
 public:
  explicit CrashFile(const char* stem) {
    wchar_t dir[MAX_PATH + 1];
    platform::OpenCrashFolder(L"zyvrel", dir, MAX_PATH + 1);
    // The process id keeps runs that overlap from using the same file.
    name_ = std::string(stem) + "-" + std::to_string(GetCurrentProcessId());
    // No separator is added, because the folder path already ends in a backslash. The name is
    // widened character by character, which suits the ASCII stems used here.
    path_ = std::wstring(dir) + std::wstring(name_.begin(), name_.end());
  }
  ~CrashFile() { DeleteFileW(path_.c_str()); }
  platform::FileHandle Open(platform::CrashFileMode mode) const {
    return platform::OpenCrashFile(name_.c_str(), mode);
  }
  std::string Read() const {
    std::string out;
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    // Returned in place of contents, so a failed open shows up in the comparison's message instead
    // of looking like an empty file.
    if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
  }
  const std::wstring& path() const { return path_; }

 private:
  std::string name_;
  std::wstring path_;
};

TEST(Win32Probe, ReadsOnlyReadableMemory) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  char copy[64];
  EXPECT_TRUE(platform::ReadMemory(g.page() + 8, copy, 8));
  EXPECT_EQ(copy[0], 8);
  struct Case {
    const void* p;
    size_t n;
    bool readable;
  };
  // The ranges test both edges of the page. Four bytes from offset 4092 end exactly at the page's
  // end, while a range starting one byte below the page already fails. An empty range counts as
  // readable even at null.
  const Case cases[] = {
      {g.page(), GuardedPage::kPage, true},
      {g.page() + GuardedPage::kPage - 4, 4, true},
      {g.page() + GuardedPage::kPage - 4, 5, false},  // one byte into the page above
      {g.page() - 1, 2, false},
      {nullptr, 4, false},
      {reinterpret_cast<const void*>(~uintptr_t{0} - 2), 8, false},  // wraps around
      {nullptr, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsReadable(c.p, c.n), c.readable) << c.p << " " << c.n;
    // The whole-page case goes through IsReadable alone, as its 4096 bytes would overrun the
    // 64-byte copy.
    if (c.n <= sizeof copy) {
      EXPECT_EQ(platform::ReadMemory(c.p, copy, c.n), c.readable) << c.p;
    }
  }
}

TEST(Win32Probe, HexRowShowsTheReadableWordsOfARow) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  char row[128];
  // The first four words on the page, the last four above it: four groups and no dots.
  HexRow(row, g.page() + GuardedPage::kPage - 16, "Esp");
  // The row starts at offset 4080, which is 0xFF0, so its bytes run from f0 to ff. They are
  // printed in memory order, not as little-endian numbers.
  EXPECT_STREQ(row, "Esp f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff\r\n");
  // A row covers 32 bytes, so one that starts 64 below the page lies wholly in the inaccessible
  // page and shrinks to a single group of dots.
  HexRow(row, g.page() - 64, "   ");
  EXPECT_STREQ(row, "    ........\r\n");
}

// The 32-bit sections of an access violation whose registers point into the guarded page.
TEST(Win32ExceptionLog, ThirtyTwoBitExceptionBlockAndRegisterRows) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  static const char kBuffer[64] = "register target";
  CONTEXT context;
  memset(&context, 0, sizeof context);
  // Eax, Ebx, Esi, Edi and Ebp get small values that point near address 0, where nothing is
  // readable. Their values must appear in the register lines, but no memory block may follow for
  // them.
  context.Eax = 0;
  context.Ebx = 5;
  context.Ecx = static_cast<DWORD>(reinterpret_cast<uintptr_t>(kBuffer));
  context.Edx = 0x11223344;
  context.Esi = 0x10;
  context.Edi = 0x20;
  context.Ebp = 0x30;
  // The log dumps 64 words of 4 bytes below Esp. With Esp 256 bytes into the page, that dump
  // begins exactly at the page's first byte and stays on readable memory.
  context.Esp = static_cast<DWORD>(reinterpret_cast<uintptr_t>(g.page() + 256));
  // The address of a function stands in for the faulting instruction: code is readable, so Eip
  // gets a memory block too.
  context.Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&HexRow));
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
  EXCEPTION_POINTERS pointers = {&record, &context};
  platform::FaultRecord fault;
  fault.code = record.ExceptionCode;
  fault.pc = fault.address = record.ExceptionAddress;
  fault.stackPointer = reinterpret_cast<const void*>(context.Esp);
  // The fault record keeps a pointer to these locals, so they have to outlive the LogFaultSections
  // call.
  fault.context = &pointers;

  CrashFile file("zyvrel-sections");
  platform::FileHandle log = file.Open(platform::CrashFileMode::Append);
  ASSERT_NE(log, platform::kInvalidFile);
  LogFaultSections(log, fault);
  // Closed before reading back, since a crash file is opened without sharing and Read could not
  // open it while the log is held.
  platform::CloseCrashFile(log);
  const std::string s = file.Read();

  char block[512];
  snprintf(block, sizeof block,
           " Code/Addr   : C0000005 / %s\r\n"
           " AX/BX/CX/DX : 00000000 / 00000005 / %08x / 11223344\r\n"
           " SI/DI/BP/SP : 00000010 / 00000020 / 00000030 / %08x\r\n"
           "----- pre stack info ---\r\n",
           Hex8(context.Eip).c_str(), static_cast<unsigned>(context.Ecx),
           static_cast<unsigned>(context.Esp));
  // Fatal on failure, because the substr below uses the position found here.
  ASSERT_NE(s.find(block), std::string::npos) << s;
  // The 64 words below Esp, eight to a line, each a 32-bit %p: the page's first bytes.
  const std::string pre = s.substr(s.find(block) + strlen(block), 8 * (8 * 9 + 1));
  // These words are numbers, so the bytes 00 01 02 03 read as 03020100 in little-endian order. The
  // register rows further down show the same bytes as 00010203.
  EXPECT_EQ(pre.substr(0, 18), "03020100 07060504 ");
  // A line is eight 8-digit words, seven spaces and CR LF, 73 characters. Eight lines make 584, so
  // the piece cut out above must end in a line break.
  EXPECT_EQ(pre.substr(pre.size() - 2), "\r\n");
  // Three blocks survive (Ecx, Esp, Eip), in register order, each its CR LF and three rows.
  const std::string rows = s.substr(s.find("---- reg point info ----"));
  std::vector<std::string> names;
  for (const char* name : {"Eax", "Ebx", "Ecx", "Edx", "Esi", "Edi", "Ebp", "Esp", "Eip"}) {
    // Searching for the line break before the name finds the start of a block and not a mention
    // inside a row.
    if (rows.find(std::string("\r\n") + name + " ") != std::string::npos) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ecx", "Esp", "Eip"}));
  // Memory order again: 72 65 67 69 and 73 74 65 72 are the letters "regi" and "ster".
  EXPECT_NE(rows.find("\r\nEcx 72656769 73746572"), std::string::npos);  // "register"
  EXPECT_NE(rows.find("\r\nEsp 00010203 04050607"), std::string::npos);
}

TEST(Win32Stack, FramesAndModulesNameThisProgram) {
  platform::ModuleInfo modules[64];
  const int n = platform::ListModules(modules, 64);
  ASSERT_GT(n, 1);
  const auto self = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
  // GetModuleHandleW with null gives the program's own load address, so the program has to be the
  // first module listed.
  EXPECT_EQ(modules[0].base, self);
  EXPECT_STREQ(modules[0].name, "zyvrel_win32_tests.exe");
  bool kernel32 = false;
  // The comparison ignores case, as the loader may report system libraries in either case.
  for (int i = 0; i < n; ++i) kernel32 = kernel32 || _stricmp(modules[i].name, "kernel32.dll") == 0;
  EXPECT_TRUE(kernel32);
  // The first frame lies in this test's own function.
  const void* frames[62];
  ASSERT_GT(platform::CaptureStack(nullptr, frames, 62), 1);
  const auto first = reinterpret_cast<uintptr_t>(frames[0]);
  // The difference is unsigned, so an address below the base would wrap to a huge value; the first
  // comparison rules that out. The check proves the frame lies inside the program's module.
  EXPECT_TRUE(first > self && first - self < modules[0].size);
}

TEST(Win32CrashFiles, AppendKeepsReplaceEmptiesAndNobodyShares) {
  wchar_t dir[MAX_PATH + 1];
  wchar_t temp[MAX_PATH + 1];
  const int n = platform::OpenCrashFolder(L"zyvrel", dir, MAX_PATH + 1);
  // GetTempPathW returns the length without the terminator, so n is the path's length and dir[n -
  // 1] its last character. The folder is the temporary folder itself, with nothing added for the
  // name passed in.
  ASSERT_EQ(static_cast<DWORD>(n), GetTempPathW(MAX_PATH + 1, temp));
  EXPECT_STREQ(dir, temp);
  EXPECT_EQ(dir[n - 1], L'\\');
  wchar_t small[4];
  // A buffer that is too small gives 0 and an empty string, not a cut path.
  EXPECT_EQ(platform::OpenCrashFolder(L"zyvrel", small, 4), 0);
  EXPECT_EQ(small[0], 0);
  ASSERT_EQ(platform::OpenCrashFolder(L"zyvrel", dir, MAX_PATH + 1), n);

  CrashFile file("zyvrel-files");
  for (const char* text : {"one\r\n", "two\r\n"}) {
    platform::FileHandle h = file.Open(platform::CrashFileMode::Append);
    ASSERT_NE(h, platform::kInvalidFile);
    // While h is open, a second open of the same file has to fail, even from the same process.
    EXPECT_EQ(file.Open(platform::CrashFileMode::Append), platform::kInvalidFile);
    EXPECT_TRUE(platform::WriteAll(h, text, strlen(text)));
    platform::CloseCrashFile(h);
  }
  EXPECT_EQ(file.Read(), "one\r\ntwo\r\n");
  platform::FileHandle h = file.Open(platform::CrashFileMode::Replace);
  ASSERT_NE(h, platform::kInvalidFile);
  // Measured before anything is written: the ten bytes of the two rounds above must be gone from
  // the opening alone.
  EXPECT_EQ(platform::OpenFileSize(h), 0u);
  platform::CloseCrashFile(h);
}

TEST(Win32CrashFiles, DeflateInPlaceLeavesOneZlibStreamOfTheContents) {
  CrashFile file("zyvrel-deflate");
  platform::FileHandle h = file.Open(platform::CrashFileMode::Replace);
  ASSERT_NE(h, platform::kInvalidFile);
  EXPECT_FALSE(DeflateInPlace(h));  // an empty file: nothing to map, left as it is
  std::string data = "MDMP";
  // Changing numbers made of digits and spaces: varied enough to be real work, yet sure to shrink.
  // The loop ends after roughly 61,000 rounds, so the product stays far inside the range of int.
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i * 7919 % 10007) + " ";
  ASSERT_TRUE(platform::WriteAll(h, data.data(), data.size()));
  ASSERT_TRUE(DeflateInPlace(h));
  const uint64_t packedSize = platform::OpenFileSize(h);
  platform::CloseCrashFile(h);
  const std::string packed = file.Read();
  // The size seen through the handle must match the bytes read back, so no tail of the longer
  // original may remain behind the compressed stream.
  ASSERT_EQ(packed.size(), packedSize);
  ASSERT_LT(packed.size(), data.size());
  // The first byte of a zlib stream that uses deflate with a 32 KiB window.
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
  // The 16 spare bytes let a stream that holds slightly too much unpack, so that the comparison
  // below reports it.
  std::string plain(data.size() + 16, '\0');
  uLongf len = plain.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &len,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
            Z_OK);
  plain.resize(len);
  // EXPECT_TRUE keeps some 300,000 bytes of text out of a failure message.
  EXPECT_TRUE(plain == data);
}

}  // namespace
}  // namespace zyvrel
