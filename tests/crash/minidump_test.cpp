// The minidump writer: a child faults through a null pointer and its SIGSEGV handler, on an
// alternate stack, writes the dump; the parent reads the file back. Then the real readers (LLDB
// and obj2yaml) load a dump of the crashing test program.
#include "platform/minidump.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace zyvrel::platform {
namespace {

// Dump type that makes the writer add streams 9, 0xc, 0xe, 0x10 and 0x11 to those it writes for
// type 0. The reader test passes the same value to the crashing program as the text 1a25, so
// change the two together.
constexpr uint32_t kAllFlags = 0x1a25;

// ---- the dump as the parent reads it

struct Stream {
  // Both are in bytes; rva counts from the start of the file, so it can go straight to At().
  uint32_t size = 0;
  uint32_t rva = 0;
};

// Holds the whole file and decodes only the stream directory. The tests read the other fields by
// file offset, so each offset in them follows the dump format's layout.
struct ParsedDump {
  std::vector<uint8_t> bytes;
  // A repeated type overwrites the earlier entry here but adds another one to types, so differing
  // sizes of the two reveal a duplicate stream.
  std::map<uint32_t, Stream> streams;
  std::vector<uint32_t> types;  // in directory order, duplicates kept

  template <typename T>
  T At(uint64_t offset) const {
    // An offset beyond the file yields zero instead of a read outside the buffer, so a short dump
    // shows up as a failed expectation. The copy also avoids unaligned access, as fields may lie
    // at any offset.
    T v{};
    if (offset + sizeof v <= bytes.size()) memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  bool Has(uint32_t type) const { return streams.count(type) != 0; }
  // The UTF-16 string at rva, narrowed (the test's paths are ASCII).
  std::string String(uint32_t rva) const {
    // The prefix counts bytes, not characters, and leaves out the terminator: a length of 10 means
    // five units, read at rva + 4 to rva + 12.
    const uint32_t len = At<uint32_t>(rva);
    std::string s;
    for (uint32_t i = 0; i < len / 2; ++i) s += static_cast<char>(At<uint16_t>(rva + 4 + 2 * i));
    return s;
  }
};

// A file that cannot be opened reads as empty and so fails the size check. After false, d may be
// partly filled.
bool Parse(const std::string& path, ParsedDump* d) {
  std::ifstream in(path, std::ios::binary);
  d->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (d->bytes.size() < 32) return false;
  const uint32_t count = d->At<uint32_t>(8);
  const uint32_t dir = d->At<uint32_t>(12);
  for (uint32_t i = 0; i < count; ++i) {
    // An entry takes 12 bytes: type, size, rva. With the directory at 32, entry 2 starts at 56,
    // its size is at 60 and its rva at 64.
    const uint64_t e = dir + 12ull * i;
    const uint32_t type = d->At<uint32_t>(e);
    const Stream s = {d->At<uint32_t>(e + 4), d->At<uint32_t>(e + 8)};
    // Added in 64 bits, since a 32-bit sum could wrap and pass: 0xfffffff0 + 0x20 would become
    // 0x10. A stream may end exactly at the end of the file.
    if (uint64_t{s.rva} + s.size > d->bytes.size()) return false;
    d->types.push_back(type);
    d->streams[type] = s;
  }
  return true;
}

// Whether [address, address + 1) lies in a range of the memory list or the 64-bit memory list.
bool InMemory(const ParsedDump& d, uint64_t address) {
  // A 4-byte count, then 16-byte entries with the start address first and a 32-bit size at +8.
  if (d.Has(5)) {
    const Stream s = d.streams.at(5);
    const uint32_t n = d.At<uint32_t>(s.rva);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t e = s.rva + 4 + 16ull * i;
      const uint64_t start = d.At<uint64_t>(e);
      if (address >= start && address < start + d.At<uint32_t>(e + 8)) return true;
    }
  }
  if (d.Has(9)) {
    // Here the count has 8 bytes and another 8-byte field follows it, so the entries begin at +16,
    // and their sizes are 64-bit.
    const Stream s = d.streams.at(9);
    const uint64_t n = d.At<uint64_t>(s.rva);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t e = s.rva + 16 + 16 * i;
      const uint64_t start = d.At<uint64_t>(e);
      if (address >= start && address < start + d.At<uint64_t>(e + 8)) return true;
    }
  }
  return false;
}

// ---- the crashing child

int ChildFd = -1;
// A signal handler takes no argument of the caller's, so the descriptor and the dump type reach it
// through these globals. They are set after the fork, which leaves the parent's copies unchanged.
uint32_t ChildType = 0;

// Must not return: the faulting store would run again and fault again. _exit also keeps the child
// from running the exit handlers and flushing the stdio buffers it inherited from the test runner.
void OnChildSegv(int sig, siginfo_t* info, void* context) {
  FaultInfo fault;
  fault.signal = sig;
  fault.code = info->si_code;
  fault.address = reinterpret_cast<uint64_t>(info->si_addr);
  fault.context = context;
  // The forked child has a single thread, so this equals its pid; the test compares the dump's
  // thread ids with the pid for that reason.
  fault.threadId = static_cast<int>(syscall(SYS_gettid));
  _exit(WriteMinidump(ChildFd, fault, ChildType) ? 0 : 3);
}

// Owns a fresh directory and the names handed out by File(). A file made there under a name not
// obtained from File() would stay and keep the directory from being removed.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    // TMPDIR counts only as an absolute path; unset, empty or relative, it gives way to /tmp.
    std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/mdtest-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the X characters in place, hence the writable, terminated copy. On failure
    // path_ stays empty, and ok() reports that.
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    // Files go first because rmdir refuses a directory that is not empty. A name whose file was
    // never created does no harm here.
    for (const std::string& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  // Reserves the name for removal but creates nothing.
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Forks a child that faults with a volatile null write; its handler writes the dump to path.
// The child's pid, or -1 when it did not end with status 0.
pid_t DumpCrashingChild(const std::string& path, uint32_t dumpType) {
  // Opened before the fork, so the handler only has to write to a descriptor it inherited.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    ChildFd = fd;
    ChildType = dumpType;
    constexpr size_t kAltStack = 64 * 1024;
    void* alt =
        mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t ss = {};
    ss.ss_sp = alt;
    ss.ss_size = kAltStack;
    struct sigaction sa = {};
    sa.sa_sigaction = &OnChildSegv;
    // SA_SIGINFO supplies the siginfo and context that the handler copies into FaultInfo; without
    // SA_ONSTACK the alternate stack set up here would stay unused.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // The child's exit status tells the stages apart: 4 for a failed setup, 5 for a store that did
    // not fault, 3 for a failed dump. The parent turns them all into -1.
    if (alt == MAP_FAILED || sigaltstack(&ss, nullptr) != 0 ||
        sigaction(SIGSEGV, &sa, nullptr) != 0)
      _exit(4);
    volatile int* null = nullptr;
    *null = 1;
    _exit(5);
  }
  close(fd);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // The child is already reaped, so the returned pid serves only as a number to compare with the
  // dump. Death by a signal gives -1 too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length; an error gives
  // an empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(Minidump, ChildDumpHoldsTheFaultItsThreadAndModules) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("child.dmp");
  const pid_t pid = DumpCrashingChild(path, kAllFlags);
  ASSERT_GT(pid, 0) << "the child's handler did not write the dump";
  ParsedDump d;
  ASSERT_TRUE(Parse(path, &d)) << "a stream lies outside the file";

  EXPECT_EQ(d.At<uint32_t>(0), 0x504d444du);
  // Only the low half is the format's version; the upper half is left to the writer.
  EXPECT_EQ(d.At<uint32_t>(4) & 0xffff, 0xa793u);
  EXPECT_EQ(d.types.size(), d.streams.size()) << "a stream type appears twice";
  // The first ten types are in a dump of type 0 too; the last five come from kAllFlags.
  for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 15u, 0x47670004u, 0x47670006u, 0x47670008u, 0x47670009u,
                        0xcu, 0xeu, 0x10u, 0x11u, 9u})
    EXPECT_TRUE(d.Has(type)) << "no stream of type 0x" << std::hex << type;

  // Stops the test before operator[], which would insert an empty Stream for a missing type and
  // make the checks below read the file's header instead.
  ASSERT_TRUE(d.Has(7));
  EXPECT_EQ(d.streams[7].size, 56u);
  EXPECT_EQ(d.At<uint16_t>(d.streams[7].rva), 9);             // AMD64
  EXPECT_EQ(d.At<uint32_t>(d.streams[7].rva + 20), 0x8201u);  // Linux

  ASSERT_TRUE(d.Has(3));
  const Stream threads = d.streams[3];
  // One thread exactly: the 4-byte count and a single 48-byte entry, 52 bytes in all.
  ASSERT_EQ(threads.size, 4u + 48u);
  ASSERT_EQ(d.At<uint32_t>(threads.rva), 1u);
  const uint64_t thread = threads.rva + 4;
  EXPECT_EQ(d.At<uint32_t>(thread), static_cast<uint32_t>(pid));  // the main thread faulted
  const uint32_t contextSize = d.At<uint32_t>(thread + 40);
  const uint32_t context = d.At<uint32_t>(thread + 44);
  ASSERT_EQ(contextSize, 1232u);
  // Requires the masked bits to be set and leaves the others free.
  EXPECT_EQ(d.At<uint32_t>(context + 48) & 0x0010000fu, 0x0010000fu);
  const uint64_t rsp = d.At<uint64_t>(context + 152);
  const uint64_t rip = d.At<uint64_t>(context + 248);
  EXPECT_TRUE(InMemory(d, rsp)) << "the stack pointer's memory is missing";
  EXPECT_TRUE(InMemory(d, rip)) << "the code at the program counter is missing";
  // The thread's own stack range must hold the stack pointer: start <= rsp < start + size. This is
  // stricter than InMemory, which accepts any range in the dump.
  const uint64_t stackStart = d.At<uint64_t>(thread + 24);
  EXPECT_LE(stackStart, rsp);
  EXPECT_GT(stackStart + d.At<uint32_t>(thread + 32), rsp);

  ASSERT_TRUE(d.Has(6));
  const Stream exception = d.streams[6];
  ASSERT_EQ(exception.size, 168u);
  EXPECT_EQ(d.At<uint32_t>(exception.rva), static_cast<uint32_t>(pid));
  EXPECT_EQ(d.At<uint32_t>(exception.rva + 8), static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(d.At<uint64_t>(exception.rva + 24), 0u);  // the faulting address
  // The exception must refer to the very context record of the faulting thread, with the same size
  // and file offset, not to a second copy.
  EXPECT_EQ(d.At<uint32_t>(exception.rva + 160), contextSize);
  EXPECT_EQ(d.At<uint32_t>(exception.rva + 164), context);

  ASSERT_TRUE(d.Has(4));
  const Stream modules = d.streams[4];
  const uint32_t moduleCount = d.At<uint32_t>(modules.rva);
  // Entries have a fixed size and nothing may trail them: three modules would need 4 + 324 = 328
  // bytes.
  ASSERT_EQ(modules.size, 4u + 108u * moduleCount);
  const std::string self = SelfPath();
  bool found = false;
  for (uint32_t i = 0; i < moduleCount; ++i) {
    const uint64_t m = modules.rva + 4 + 108ull * i;
    // The child was forked without an exec, so its main module is this test binary and its path
    // equals the parent's own.
    if (d.String(d.At<uint32_t>(m + 20)) != self) continue;
    found = true;
    // The record starts with a 4-byte signature, so a size above 4 means that build id bytes
    // follow.
    const uint32_t cvSize = d.At<uint32_t>(m + 76);
    EXPECT_GT(cvSize, 4u) << "no build id";
    EXPECT_EQ(d.At<uint32_t>(d.At<uint32_t>(m + 80)), 0x4270454cu);  // "BpEL"
    EXPECT_LE(d.At<uint64_t>(m), rip);
    EXPECT_GT(d.At<uint64_t>(m) + d.At<uint32_t>(m + 8), rip);  // the fault is in this module
  }
  EXPECT_TRUE(found) << "the module list lacks " << self;

  ASSERT_TRUE(d.Has(15));
  EXPECT_EQ(d.At<uint32_t>(d.streams[15].rva + 4), 1u);
  EXPECT_EQ(d.At<uint32_t>(d.streams[15].rva + 8), static_cast<uint32_t>(pid));
}

TEST(Minidump, TypeWithoutFlagsWritesOnlyTheBaseStreams) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("plain.dmp");
  ASSERT_GT(DumpCrashingChild(path, 0), 0);
  ParsedDump d;
  ASSERT_TRUE(Parse(path, &d));
  // Both counts are checked, so ten entries cannot hide a duplicate.
  EXPECT_EQ(d.types.size(), 10u);
  EXPECT_EQ(d.streams.size(), 10u);
  for (uint32_t type : {9u, 0xcu, 0xeu, 0x10u, 0x11u}) EXPECT_FALSE(d.Has(type));
}

// Writes to /dev/full fail with ENOSPC, and WriteMinidump must report that for both dump types. It
// runs outside a signal handler here, with no context set in fault.
TEST(Minidump, FullDeviceMakesTheWriteFail) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  FaultInfo fault;
  fault.signal = SIGSEGV;
  EXPECT_FALSE(WriteMinidump(fd, fault, kAllFlags));
  EXPECT_FALSE(WriteMinidump(fd, fault, 0));
  close(fd);
}

// ---- the real readers

bool HaveTool(const char* name) {
  // The name goes into the shell command unquoted, so pass plain tool names only.
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns standard output; standard error is included only if cmd redirects it. status receives a
// wait status, not an exit code, so compare it with 0 or use the W macros.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(MinidumpReaders, LldbAndObj2yamlLoadTheDumpOfACrashingProgram) {
  if (!HaveTool("lldb-14") || !HaveTool("obj2yaml-14"))
    GTEST_SKIP() << "lldb-14 or obj2yaml-14 is not installed (Debian packages lldb-14, llvm-14)";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("crashme.dmp");
  const std::string crashme = ZYVREL_CRASHME;
  // ulimit keeps the crash from leaving a core file, and the redirected group hides the shell's
  // own message about the killed program.
  int status =
      std::system(("{ ulimit -c 0; '" + crashme + "' '" + path + "' 1a25; } 2>/dev/null").c_str());
  // The shell reports a child killed by a signal as 128 + the signal.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV)
      << "the test program did not die of SIGSEGV: " << status;

  // Only the status matters: the tool has to parse the file without an error.
  RunCommand("obj2yaml-14 '" + path + "' >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "obj2yaml-14 rejects the dump";

  const std::string lldb =
      "PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages lldb-14 --batch"
      " -o \"target create --core '" +
      path + "'\" -o bt -o \"register read\" -o \"image list\" 2>&1";
  const std::string out = RunCommand(lldb, &status);
  EXPECT_EQ(status, 0) << out;
  // The three nested functions, main and libc appear together only if LLDB can unwind from the
  // saved registers through the saved stack and match the addresses to modules.
  for (const char* want :
       {"stop reason = signal SIGSEGV", "zyvrel_crashme`(anonymous namespace)::CrashInner",
        "zyvrel_crashme`(anonymous namespace)::CrashMiddle",
        "zyvrel_crashme`(anonymous namespace)::CrashOuter", "zyvrel_crashme`main", "libc.so.6`",
        "rip = 0x", "rsp = 0x", "rbp = 0x", "cs = 0x0000000000000033"})
    EXPECT_NE(out.find(want), std::string::npos) << "LLDB does not show \"" << want << "\":\n"
                                                 << out;
  // The leading space makes the path start a column of the image list.
  EXPECT_NE(out.find(" " + crashme), std::string::npos) << "no module " << crashme << ":\n" << out;
  EXPECT_NE(out.find("/libc.so.6"), std::string::npos) << out;
}

}  // namespace
}  // namespace zyvrel::platform
