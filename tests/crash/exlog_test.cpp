// The exception log entry: the bounded formatter, the memory probes, the signal-context clock,
// register rows, the stack and register sections of a made-up context, the back trace, and real
// faults in a child whose handler writes whole entries.
#include "crash/exlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "crash/crashstate.h"
#include "crash/sigfmt.h"
#include "platform/probe.h"
#include "platform/process.h"

namespace zyvrel {
namespace {

using testing::RunInChild;

// ---- helpers -----------------------------------------------------------------------------------

// One readable and writable page between two inaccessible ones.
class GuardedPage {
 public:
  // All three pages are mapped without access and only the middle one is then opened, so a read
  // that strays one byte to either side faults. Each byte holds the low 8 bits of its offset,
  // which lets the tests work out expected output: offset 0x10 holds 10, and offset 0x100 starts
  // again at 00. When mmap fails, base_ stays null and ok() tells the test to stop before it uses
  // page().
  GuardedPage() {
    size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ =
        static_cast<char*>(mmap(nullptr, 3 * size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    mprotect(base_ + size_, size_, PROT_READ | PROT_WRITE);
    for (size_t i = 0; i < size_; ++i) page()[i] = static_cast<char>(i);
  }
  ~GuardedPage() {
    if (base_) munmap(base_, 3 * size_);
  }
  bool ok() const { return base_ != nullptr; }
  char* page() const { return base_ + size_; }
  // One past the last readable byte, which is also the first byte of the upper inaccessible page.
  char* end() const { return base_ + 2 * size_; }
  size_t size() const { return size_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A fresh empty file name in the temporary folder.
std::string TempName(const char* stem) {
  // mkstemp replaces the X's inside the string itself and creates the file. The file stays behind
  // after the close, so the caller has to unlink it.
  std::string path = std::string("/tmp/zyvrel-exlog-") + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

int OpenAppend(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Every line ends in CR LF, and no CR stands alone.
bool AllLinesCrLf(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
  }
  return true;
}

// The text between the first a and the next b after it ("" when either is missing).
std::string Between(const std::string& s, const std::string& a, const std::string& b) {
  const size_t from = s.find(a);
  if (from == std::string::npos) return "";
  // The search for b starts behind a, so a closing text that also occurs within a is not taken for
  // the end.
  const size_t to = s.find(b, from + a.size());
  if (to == std::string::npos) return "";
  return s.substr(from + a.size(), to - from - a.size());
}

size_t CountOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  // The search moves on by one character, not by the length of the match, so overlapping matches
  // count separately: "aa" occurs twice in "aaa".
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The form in which the log prints addresses: 16 upper-case digits without a prefix, so 0x7ffdab12
// becomes 000000007FFDAB12.
std::string Upper16(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%016llX",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Sets the log's text fields of CrashState for one test and restores them after.
class CrashTexts {
 public:
  // The whole of CrashState is copied, so other fields that a test changes during this object's
  // life, such as moduleSize, are put back as well. Only the pointers to the texts are stored; the
  // strings have to outlive this object.
  CrashTexts(const char* title, const char* osInfo) : saved_(CrashState) {
    CrashState.titleU8 = const_cast<char*>(title);
    CrashState.osInfo = const_cast<char*>(osInfo);
  }
  ~CrashTexts() { CrashState = saved_; }

 private:
  CrashInfo saved_;
};

// The headings of an entry, in the order they come.
const char* const kHeadings[] = {
    "------ ",
    " Date        : ",
    " Start       : ",
    " OS Infos    : ",
    " Mod Addr    : ",
    " Mod Date    : ",
    " Mod Size    : ",
    " Build Date  : ",
    " Hash        : ",
    " Code/Addr   : ",
    " AX/BX/CX/DX : ",
    " SI/DI/BP/SP : ",
    "----- pre stack info ---\r\n",
    "------- stack info -----\r\n",
    "---- reg point info ----",
    "\r\n---- back trace info ----\r\n",
    "------------------------\r\n\r\n",
};

// ---- the formatter -----------------------------------------------------------------------------

TEST(SigFmt, AgreesWithPrintf) {
  struct IntCase {
    const char* format;
    int value;
  };
  // The lowest int is written as a subtraction because 2147483648 alone does not fit an int. The
  // bar after %-4d makes the padding on the right visible, and %hhx has to reduce 0x1ff to ff.
  const IntCase ints[] = {
      {"%d", 0},    {"%d", -42},        {"%d", 2147483647}, {"%d", -2147483647 - 1},
      {"%02d", 7},  {"%02d", 123},      {"%2d", 3},         {"%2d", -3},
      {"%x", 255},  {"%X", 0x7C000005}, {"%08x", 0xbeef},   {"%02x", 0},
      {"%-4d|", 9}, {"%u", -1},         {"%hhx", 0x1ff},    {"%c", 'A'},
  };
  for (const IntCase& c : ints) {
    char want[64], got[64];
    snprintf(want, sizeof want, c.format, c.value);
    // The return value is the length without the terminator, as with snprintf when nothing is cut.
    EXPECT_EQ(SigFmt(got, sizeof got, c.format, c.value), static_cast<int>(strlen(want)))
        << c.format;
    EXPECT_STREQ(got, want) << c.format;
  }
  struct WideCase {
    const char* format;
    unsigned long long value;
  };
  // A width is a minimum and not a limit: 0x123456789 has nine digits and has to come out whole
  // under %8zx.
  const WideCase wides[] = {
      {"%016llx", 0},   {"%016llx", 0x7ffd1234abcdull}, {"%llx", ~0ull}, {"%lld", 1ull << 40},
      {"%8zx", 0x1a2b}, {"%8zx", 0x123456789ull},       {"%zx", 0},
  };
  for (const WideCase& c : wides) {
    char want[64], got[64];
    snprintf(want, sizeof want, c.format, c.value);
    SigFmt(got, sizeof got, c.format, c.value);
    EXPECT_STREQ(got, want) << c.format;
  }
  struct TextCase {
    const char* format;
    const char* value;
  };
  // A precision is a limit: %.3s cuts "abcdef" to "abc", while %.100s leaves a shorter text alone
  // and adds no padding.
  const TextCase texts[] = {
      {"%s", "abc"}, {"[%.3s]", "abcdef"}, {"[%.100s]", "short"}, {"%5s|", "ab"}, {"%s%%", ""},
  };
  for (const TextCase& c : texts) {
    char want[64], got[64];
    snprintf(want, sizeof want, c.format, c.value);
    SigFmt(got, sizeof got, c.format, c.value);
    EXPECT_STREQ(got, want) << c.format;
  }
}

// These results are written out rather than taken from snprintf, because SigFmt has its own rules
// here: a pointer is 16 upper-case digits even when null, and a cut result returns the length
// stored.
TEST(SigFmt, PointersNullTextAndCutting) {
  char buf[64];
  SigFmt(buf, sizeof buf, "%p", static_cast<void*>(nullptr));
  EXPECT_STREQ(buf, "0000000000000000");
  SigFmt(buf, sizeof buf, "%p", reinterpret_cast<void*>(uintptr_t{0x7ffdab12}));
  EXPECT_STREQ(buf, "000000007FFDAB12");
  // Reading the pointer through a volatile keeps the compiler from seeing a constant null passed
  // for %s.
  const char* volatile none = nullptr;
  SigFmt(buf, sizeof buf, "%s", none);
  EXPECT_STREQ(buf, "(null)");
  // The full text "1234-xyz" has 8 characters, but a size of 6 leaves room for five and the
  // terminator. SigFmt returns 5 here, where snprintf would return 8. With size 1 only the
  // terminator fits, and with size 0 the result is 0 as well.
  EXPECT_EQ(SigFmt(buf, 6, "%d-%s", 1234, "xyz"), 5);
  EXPECT_STREQ(buf, "1234-");
  EXPECT_EQ(SigFmt(buf, 1, "%d", 5), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(SigFmt(buf, 0, "%d", 5), 0);
}

// ---- probes and clock --------------------------------------------------------------------------

TEST(Probe, ReadsOnlyReadableMemory) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  const int local = 0x5a5a;
  struct Case {
    const void* p;
    size_t n;
    bool readable;
  };
  // The range counts as a whole: a single unreadable byte at either end makes the answer false. An
  // empty range counts as readable. In the wrapping case the address is 27 below the top of the
  // address space, so adding 32 ends at 5, and a plain comparison of start and end would be
  // misled.
  const Case cases[] = {
      {&local, sizeof local, true},
      {g.page(), g.size(), true},
      {g.end() - 8, 8, true},
      {g.end() - 8, 9, false},  // one byte into the page above
      {g.page() - 1, 2, false},
      {g.end(), 1, false},
      {nullptr, 8, false},
      {reinterpret_cast<const void*>(uintptr_t{5} - 32), 32, false},  // wraps below 0
      {g.page(), 0, true},
  };
  using ReadFn = bool (*)(const void*, void*, size_t);
  // Both ways of reading have to give the same answer as IsReadable for each case, so they share
  // one table.
  const ReadFn reads[] = {&platform::ReadMemory, &platform::ReadMemoryThroughPipe};
  std::vector<char> copy(g.size() + 16);
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsReadable(c.p, c.n), c.readable) << c.p << "+" << c.n;
    for (ReadFn read : reads) {
      const bool ok = read(c.p, copy.data(), c.n);
      EXPECT_EQ(ok, c.readable) << c.p << "+" << c.n;
      // The original may be touched directly only after the probe succeeded, since otherwise the
      // comparison itself would fault.
      if (ok && c.n) {
        EXPECT_EQ(memcmp(copy.data(), c.p, c.n), 0);
      }
    }
  }
}

TEST(Probe, CalendarOfSecondsMatchesGmtime) {
  // The moments sit on edges: the epoch, the last second of its day, the leap day of a century
  // year, and 1709251199, which is 2024-02-29 23:59:59, one second before March.
  const int64_t moments[] = {0,           86399,      951782400 /* 2000-02-29 */,
                             1709251199,  1719830400, 4102444800 /* 2100-01-01 */,
                             253402300799 /* 9999-12-31 */};
  for (int64_t s : moments) {
    const time_t t = static_cast<time_t>(s);
    tm want;
    ASSERT_NE(gmtime_r(&t, &want), nullptr);
    // The second argument is in nanoseconds, so 250000000 has to come out as 250 milliseconds.
    // Year and month are adjusted below because tm counts years from 1900 and months from 0.
    const platform::CalendarTime got = platform::CalendarOfSeconds(s, 250000000);
    EXPECT_EQ(got.year, want.tm_year + 1900) << s;
    EXPECT_EQ(got.month, want.tm_mon + 1) << s;
    EXPECT_EQ(got.day, want.tm_mday) << s;
    EXPECT_EQ(got.dayOfWeek, want.tm_wday) << s;
    EXPECT_EQ(got.hour, want.tm_hour) << s;
    EXPECT_EQ(got.minute, want.tm_min) << s;
    EXPECT_EQ(got.second, want.tm_sec) << s;
    EXPECT_EQ(got.milliseconds, 250) << s;
  }
}

TEST(Probe, SignalLocalTimeFollowsTheZoneAtPreparation) {
  // The zone is changed in a child so that the other tests in this process keep theirs. In TZ
  // notation the sign is reversed: JST-9 lies nine hours ahead of UTC.
  const int status = RunInChild([] {
    setenv("TZ", "JST-9", 1);
    platform::PrepareSignalClock();
    const platform::CalendarTime local = platform::SignalLocalTime();
    const time_t now = time(nullptr);
    tm want;
    localtime_r(&now, &want);
    // Minutes suffice: the two readings are a moment apart.
    const int got = local.day * 1440 + local.hour * 60 + local.minute;
    const int expect = want.tm_mday * 1440 + want.tm_hour * 60 + want.tm_min;
    return got - expect >= -1 && got - expect <= 1 ? 0 : 1;
  });
  EXPECT_TRUE(testing::ExitedClean(status));
}

// ---- register rows -----------------------------------------------------------------------------

TEST(HexRow, ShowsReadableWordsOnly) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  // Bytes 0, 1, 2, ... from the page's start (the page is filled with its offsets).
  const std::string all =
      "Rax 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\r\n";
  struct Case {
    const void* p;
    const char* label;
    std::string row;
  };
  // A row prints up to eight groups of four bytes in memory order, not as little-endian numbers,
  // so the page starts with 00010203. When not even the first group can be read, eight dots stand
  // in for the whole row. At end() - 16 four groups are left, and the row simply stops after them.
  const Case cases[] = {
      {g.page(), "Rax", all},
      // The last four words lie on the inaccessible page above: left out, no dots.
      {g.end() - 16, "   ", "    f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff\r\n"},
      {g.end(), "Rbx", "Rbx ........\r\n"},
      {nullptr, "Rcx", "Rcx ........\r\n"},
      {reinterpret_cast<const void*>(uintptr_t{5}), "Rdx", "Rdx ........\r\n"},
      {reinterpret_cast<const void*>(uintptr_t{5} - 32), "   ", "    ........\r\n"},
  };
  for (const Case& c : cases) {
    char out[96];
    // The filler makes the check of out[n] meaningful: the zero there can only come from HexRow.
    memset(out, '#', sizeof out);
    const int n = HexRow(out, c.p, c.label);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.row) << c.p;
    EXPECT_EQ(n, static_cast<int>(c.row.size()));
    EXPECT_EQ(out[n], 0);
  }
  // Three label characters, eight groups of a space and eight digits, and CR LF: 3 + 8 * 9 + 2 =
  // 77. With the terminator that is 78, which fits the 96 bytes used above.
  EXPECT_EQ(all.size(), 77u);  // the longest row
}

// ---- sections of a made-up context -------------------------------------------------------------

// An entry's items 1 to 5 for a context built by hand, its stack pointer at rspOffset within a
// page between inaccessible ones.
struct MadeUpFault {
  ucontext_t uc;
  platform::FaultRecord fault;
};

// Builds a fault by hand, lets LogFaultSections write it to a temporary file and returns the text.
// Only Rcx, Rsp and Rip are given addresses that may be readable; the other registers hold values
// that point nowhere, so a test knows which of them may get a block.
std::string FaultSections(const GuardedPage& g, ptrdiff_t rspOffset, const char* readable,
                          int signal) {
  MadeUpFault m;
  memset(&m.uc, 0, sizeof m.uc);
  greg_t* r = m.uc.uc_mcontext.gregs;
  r[REG_RAX] = 0;  // small numbers point nowhere: no block
  r[REG_RBX] = 5;
  r[REG_RCX] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(readable));
  // Not a canonical x86-64 address, so it can never be mapped; unlike the small numbers it shows
  // that a large value is probed too.
  r[REG_RDX] = static_cast<greg_t>(0x1122334455667788);
  r[REG_RSI] = 0x10;
  r[REG_RDI] = 0x20;
  r[REG_RBP] = 0x30;
  r[REG_RSP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(g.page() + rspOffset));
  r[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&HexRow));
  m.fault.code = 0xC0000005;
  m.fault.signal = signal;
  m.fault.signalCode = signal == SIGSEGV ? int{SEGV_MAPERR} : int{ILL_ILLOPN};
  m.fault.address = reinterpret_cast<const void*>(uintptr_t{0xdead0});
  m.fault.pc = reinterpret_cast<const void*>(r[REG_RIP]);
  m.fault.stackPointer = reinterpret_cast<const void*>(r[REG_RSP]);
  // The record points at the context in the same object, so m must stay in place until the
  // sections are written.
  m.fault.context = &m.uc;
  const std::string path = TempName("sections");
  const int fd = OpenAppend(path);
  LogFaultSections(fd, m.fault);
  close(fd);
  std::string text = ReadWhole(path);
  unlink(path.c_str());
  return text;
}

// Each stack block covers 256 bytes in four lines, at most four blocks are shown, and a block is
// printed whole or not at all. At page - 300 the first block uses 256 bytes and the 44 left are
// too few for a second. The 256 bytes below the stack pointer are a section of their own, which is
// empty when rsp is the page's start.
TEST(LogFaultSections, StackBlocksEndAtUnreadableMemory) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  const ptrdiff_t page = static_cast<ptrdiff_t>(g.size());
  struct Case {
    ptrdiff_t rsp;
    bool preStack;
    int blocks;
  };
  const Case cases[] = {
      {0, false, 4},          // nothing readable below the stack pointer
      {256, true, 4},         // exactly the 256 bytes below it
      {page - 512, true, 2},  // two blocks left on the page
      {page - 300, true, 1},  // the second block would cross into the page above
      {page - 200, true, 0},  // not even one
  };
  static const char kBuffer[64] = "register target";
  for (const Case& c : cases) {
    const std::string s = FaultSections(g, c.rsp, kBuffer, SIGSEGV);
    ASSERT_TRUE(AllLinesCrLf(s)) << c.rsp;
    const std::string pre = Between(s, "----- pre stack info ---\r\n", "------- stack info -----");
    const std::string stack =
        Between(s, "------- stack info -----\r\n", "---- reg point info ----");
    EXPECT_EQ(CountOf(pre, "\r\n"), c.preStack ? 4u : 0u) << c.rsp;
    EXPECT_EQ(CountOf(stack, "\r\n"), 4u * static_cast<size_t>(c.blocks)) << c.rsp;
    if (c.preStack) {
      // The first word below the stack pointer, then the first word at it.
      uint64_t below, at;
      // With rsp at page - 300 these addresses are not multiples of 8, so the words are copied out
      // rather than read through a uint64_t pointer.
      memcpy(&below, g.page() + c.rsp - 256, sizeof below);
      EXPECT_EQ(pre.substr(0, 16), Upper16(reinterpret_cast<void*>(below))) << c.rsp;
      // At page - 200 the word at the stack pointer is readable, but no whole block fits, so there
      // is no line to compare it with.
      if (c.blocks > 0) {
        memcpy(&at, g.page() + c.rsp, sizeof at);
        EXPECT_EQ(stack.substr(0, 17), Upper16(reinterpret_cast<void*>(at)) + " ") << c.rsp;
      }
    }
  }
}

// With the stack pointer at the page's start nothing below it can be read, so the heading of the
// pre stack section is followed directly by the next one. Matching the exception block as one
// string therefore checks the values, the order of the registers and the empty section together.
TEST(LogFaultSections, ExceptionBlockAndRegisterRows) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  static const char kBuffer[64] = "register target";
  const std::string s = FaultSections(g, 0, kBuffer, SIGSEGV);
  char exception[512];
  snprintf(exception, sizeof exception,
           " Code/Addr   : C0000005 / %s\r\n"
           " AX/BX/CX/DX : %016llx / %016llx / %016llx / %016llx\r\n"
           " SI/DI/BP/SP : %016llx / %016llx / %016llx / %016llx\r\n"
           "----- pre stack info ---\r\n------- stack info -----\r\n",
           Upper16(reinterpret_cast<void*>(&HexRow)).c_str(), 0ull, 5ull,
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(kBuffer)),
           0x1122334455667788ull, 0x10ull, 0x20ull, 0x30ull,
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g.page())));
  EXPECT_NE(s.find(exception), std::string::npos) << s;
  const std::string rows = s.substr(s.find("---- reg point info ----"));
  struct Expect {
    const char* name;
    bool block;
  };
  const Expect expects[] = {{"Rax", false}, {"Rbx", false}, {"Rcx", true},
                            {"Rdx", false}, {"Rsi", false}, {"Rdi", false},
                            {"Rbp", false}, {"Rsp", true},  {"Rip", true}};
  // A named row at the start of a line stands for the whole block: registers whose value leads to
  // no readable memory are left out, not shown as dots.
  for (const Expect& e : expects) {
    EXPECT_EQ(rows.find(std::string("\r\n") + e.name + " ") != std::string::npos, e.block)
        << e.name;
  }
  // Rcx's middle row shows the buffer's first bytes; Rsp's upper row shows the page's.
  EXPECT_NE(rows.find("\r\nRcx 72656769 73746572"), std::string::npos);  // "register"
  EXPECT_NE(rows.find("\r\nRsp 00010203 04050607"), std::string::npos);
  // Below the page nothing is readable: Rsp's first row is the dotted one.
  EXPECT_NE(rows.find("\r\n    ........\r\nRsp "), std::string::npos);
  // Three surviving blocks of three rows each, every block opened by its own CR LF.
  EXPECT_EQ(CountOf(rows, "\r\n"), 3u * 4u);
  EXPECT_EQ(rows.substr(rows.size() - 2), "\r\n");
}

// The exception address is the faulting instruction whatever the fault; a memory fault's data
// address (0xdead0 here) belongs to the dump's exception record only.
TEST(LogFaultSections, ExceptionAddressIsTheInstruction) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  // The record's code stays C0000005 for each signal, and only the signal fields differ, so the
  // printed address must not depend on them.
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL}) {
    const std::string s = FaultSections(g, 256, g.page(), sig);
    EXPECT_NE(
        s.find(" Code/Addr   : C0000005 / " + Upper16(reinterpret_cast<void*>(&HexRow)) + "\r\n"),
        std::string::npos)
        << sig;
    EXPECT_EQ(s.find("00000000000DEAD0"), std::string::npos) << sig;
  }
}

TEST(LogFaultSections, HeaderCutsTitleAndSystemText) {
  GuardedPage g;
  ASSERT_TRUE(g.ok());
  const std::string title(150, 'T');
  const std::string os(130, 'o');
  // Declared after the two strings, so it is destroyed first and CrashState no longer points at
  // them when they go.
  CrashTexts texts(title.c_str(), os.c_str());
  CrashState.moduleSize = 123456;
  // The third value is the day of the week, which the log does not print, so 9 is the day here:
  // the expected line is 2024/03/09 18:27:05, with single digits padded by zeros.
  CrashState.moduleTime = {2024, 3, 0, 9, 18, 27, 5, 0};
  CrashState.startTime = {2025, 12, 0, 31, 23, 59, 58, 0};
  const std::string s = FaultSections(g, 256, g.page(), SIGSEGV);
  // rfind with position 0 only matches at the very start. The closing dashes right behind the
  // hundredth T show that the title was cut and not merely begun correctly.
  ASSERT_EQ(s.rfind("------ " + title.substr(0, 100) + " -----\r\n", 0), 0u) << s.substr(0, 120);
  EXPECT_NE(s.find("\r\n OS Infos    : " + os.substr(0, 100) + "\r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\n Start       : 2025/12/31 23:59:58\r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\n Mod Date    : 2024/03/09 18:27:05\r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\n Mod Size    : 123456\r\n"), std::string::npos);
  EXPECT_NE(s.find(std::string("\r\n Build Date  : ") + BuildDate() + "\r\n"), std::string::npos);
  EXPECT_NE(s.find(std::string("\r\n Hash        : ") + SelfDigest() + "\r\n"), std::string::npos);
  EXPECT_NE(s.find("\r\n Mod Addr    : " + Upper16(CrashState.moduleHandle) + "\r\n"),
            std::string::npos);
  // This is the time of writing, which the test cannot know, so only its shape is checked.
  const std::regex date(R"(\r\n Date        : \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\r\n)");
  EXPECT_TRUE(std::regex_search(s, date));
}

// ---- back trace --------------------------------------------------------------------------------

// "i: ADDRESS : offset : module" or "i: ADDRESS".
const std::regex kFrameLine(R"(^([ \d]\d): ([0-9A-F]{16})(?: : ([ 0-9a-f]{8,}) : (.+))?$)");

// When the line has no module part, hasModule is false, offset is 0 and module is empty.
struct Frame {
  int index;
  uintptr_t address;
  bool hasModule;
  uintptr_t offset;
  std::string module;
};

// Each line has to match the frame pattern, so even a blank line between frames is reported as a
// failure. Parsing then goes on, which lets one run report each bad line.
std::vector<Frame> ParseFrames(const std::string& trace) {
  std::vector<Frame> frames;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // getline removes only the LF, and the pattern does not allow for the CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (!std::regex_match(line, m, kFrameLine)) {
      ADD_FAILURE() << "not a frame line: [" << line << "]";
      continue;
    }
    Frame f;
    // Index and offset may be padded with spaces on the left; stoi and stoull skip them, so " 0"
    // reads as 0.
    f.index = std::stoi(m[1]);
    f.address = std::stoull(m[2], nullptr, 16);
    f.hasModule = m[3].matched;
    f.offset = f.hasModule ? std::stoull(m[3], nullptr, 16) : 0;
    f.module = f.hasModule ? m[4].str() : "";
    frames.push_back(f);
  }
  return frames;
}

std::string OwnBaseName() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  // readlink does not terminate its result; the buffer size passed above is one less than the
  // array, so this index is in range even for a full buffer.
  path[n] = 0;
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

TEST(LogBackTrace, StartsWithItsOwnFrameWhenTheAddressIsNoFrame) {
  platform::FaultRecord fault;  // no context, no instruction among the frames
  const std::string path = TempName("trace");
  const int fd = OpenAppend(path);
  LogBackTrace(fd, fault);
  close(fd);
  const std::string s = ReadWhole(path);
  unlink(path.c_str());
  const std::string heading = "\r\n---- back trace info ----\r\n";
  ASSERT_EQ(s.rfind(heading, 0), 0u);
  ASSERT_TRUE(AllLinesCrLf(s));
  const std::vector<Frame> frames = ParseFrames(s.substr(heading.size()));
  ASSERT_GE(frames.size(), 2u);
  const auto own = reinterpret_cast<uintptr_t>(&LogBackTrace);
  EXPECT_EQ(frames[0].index, 0);
  // The frame's address lies inside the function, past its entry, hence strictly greater. The 4096
  // is a loose upper bound on how far into the code it may be.
  EXPECT_GT(frames[0].address, own);
  EXPECT_LT(frames[0].address, own + 4096);
  EXPECT_EQ(frames[0].module, OwnBaseName());
  EXPECT_EQ(frames[0].offset,
            frames[0].address - reinterpret_cast<uintptr_t>(platform::ExecutableBase()));
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].index, static_cast<int>(i));
}

// ---- whole entries from real faults ------------------------------------------------------------

char ChildLog[256];

// The handler receives nothing but the fault record, so the path comes from a global array filled
// beforehand. The three calls make up one entry in this order, and O_APPEND puts the second
// child's entry behind the first one's.
void WriteEntry(const platform::FaultRecord& fault) {
  const int fd = open(ChildLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  LogFaultSections(fd, fault);
  LogBackTrace(fd, fault);
  LogClosing(fd);
  close(fd);
}

// Kept out of line so that the faulting instruction lies in this function and its caller has a
// frame of its own. The volatile pointer stops the compiler from seeing that the target is null
// and dropping or replacing the store.
__attribute__((noinline)) void NullWrite() {
  volatile int* volatile p = nullptr;
  *p = 1;
}
// Called through a volatile pointer, so the compiler cannot tell which function runs and has to
// make a real call.
void (*volatile Fault)() = &NullWrite;

TEST(ExceptionLog, NullWriteInAChildAppendsWholeEntries) {
  const std::string path = TempName("fault");
  // Strictly less, to leave room for the terminator; a longer path would be cut by snprintf, and
  // the handler would write to another file.
  ASSERT_LT(path.size(), sizeof ChildLog);
  snprintf(ChildLog, sizeof ChildLog, "%s", path.c_str());
  for (int run = 0; run < 2; ++run) {
    const int status = RunInChild([] {
      // Static and writable because CrashState keeps plain char pointers, which the handler
      // follows later, when the fault arrives.
      static char title[] = "Zyvrel exception log test";
      static char os[] = "06/01/00/00/00/00";
      CrashState.titleU8 = title;
      CrashState.osInfo = os;
      PrepareCrashLog();
      // 90 means that the handlers were not installed and 91 that the fault did not end the child.
      // Both are ordinary exits, so the check for death by SIGSEGV below fails and prints the
      // status.
      if (!platform::InstallFaultHandlers(&WriteEntry)) return 90;
      Fault();
      return 91;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  }
  const std::string log = ReadWhole(path);
  unlink(path.c_str());
  ASSERT_TRUE(AllLinesCrLf(log));
  const std::string closing = "------------------------\r\n\r\n";
  // One closing line for each child, the last at the very end of the file: the second run added to
  // the log and did not replace the first entry.
  ASSERT_EQ(CountOf(log, closing), 2u);
  ASSERT_EQ(log.substr(log.size() - closing.size()), closing);
  const size_t firstEnd = log.find(closing) + closing.size();
  const std::string entries[] = {log.substr(0, firstEnd), log.substr(firstEnd)};
  const auto fn = reinterpret_cast<uintptr_t>(&NullWrite);
  for (const std::string& e : entries) {
    ASSERT_EQ(e.rfind("------ Zyvrel exception log test -----\r\n", 0), 0u);
    size_t at = 0;
    for (const char* heading : kHeadings) {
      // Each search starts behind the previous heading, so a heading that is present but out of
      // order fails as well.
      const size_t next = e.find(heading, at);
      ASSERT_NE(next, std::string::npos) << heading;
      at = next + strlen(heading);
    }
    // The exception address is the faulting instruction, the first frame of the trace.
    const size_t code = e.find("\r\n Code/Addr   : C0000005 / ");
    ASSERT_NE(code, std::string::npos);
    // 28 is the length of the text searched for above, CR LF included, so the 16 digits of the
    // address start there.
    const uintptr_t pc = std::stoull(e.substr(code + 28, 16), nullptr, 16);
    // The pointer is loaded before the store that faults, so the address lies past the function's
    // entry; 64 bytes are a generous bound for so small a function.
    EXPECT_GT(pc, fn);
    EXPECT_LT(pc, fn + 64);
    // The faulting thread's stack is readable on both sides of its stack pointer.
    const std::string pre = Between(e, "----- pre stack info ---\r\n", "------- stack info");
    EXPECT_EQ(CountOf(pre, "\r\n"), 4u);
    const std::string rows = Between(e, "---- reg point info ----", "\r\n---- back trace");
    EXPECT_NE(rows.find("\r\nRsp "), std::string::npos);
    EXPECT_NE(rows.find("\r\nRip "), std::string::npos);
    const std::string stack = Between(e, "------- stack info -----\r\n", "---- reg point");
    // How many blocks appear depends on how much stack lies above the stack pointer, so only the
    // first block's four lines are required.
    EXPECT_GE(CountOf(stack, "\r\n"), 4u);
    const std::vector<Frame> frames =
        ParseFrames(Between(e, "---- back trace info ----\r\n", closing));
    ASSERT_GE(frames.size(), 2u);
    // The trace starts at the faulting instruction, inside NullWrite, in this executable.
    EXPECT_GT(frames[0].address, fn);
    EXPECT_LT(frames[0].address, fn + 64);
    EXPECT_EQ(frames[0].module, OwnBaseName());
    EXPECT_EQ(frames[0].offset,
              frames[0].address - reinterpret_cast<uintptr_t>(platform::ExecutableBase()));
    // Its caller comes next, also here.
    EXPECT_EQ(frames[1].module, OwnBaseName());
  }
}

}  // namespace
}  // namespace zyvrel
