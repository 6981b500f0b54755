// The read pipeline against a scripted reader: the requests it issues, its in-order digesting,
// and every way a read can fail.
#include "engine/hashjob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/printer.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {
namespace {

using platform::FileHandle;
using platform::ReadStart;

// FailWait: the read ends with an error (waiting again gives the same error). WaitBroken: the
// wait itself fails and the read stays in flight until it is waited for again.
enum class Act { Pending, AtOnce, FailStart, FailWait, Short, WaitBroken };

struct Step {
  Act act = Act::Pending;
  int err = 0;
  uint32_t shortBy = 0;  // Short: bytes missing from the transfer
};

struct Request {
  uint32_t slot, len, want;
  uint64_t offset;
  bool operator==(const Request&) const = default;
};

// The direct-I/O block: unbuffered reads need their buffer address, length and file offset on
// multiples of it (the page; also the largest sector size in use).
constexpr uint32_t kDirectBlock = 4096;

// An in-memory file read through the ops table, with a script of what each read does. It also
// checks the pipeline's rules on every request: a slot is never reused while its read is
// unconsumed, a request never leaves its slot's window, it suits unbuffered I/O (buffer, length
// and offset aligned), and nothing is left in flight.
struct FakeReader {
  std::vector<uint8_t> content;
  std::map<FileHandle, std::vector<uint8_t>> byFile;  // several files: the content of each
  std::map<size_t, Step> script;                      // by read number; unlisted reads are Pending
  std::vector<Request> requests;
  std::vector<uint32_t> waits;      // slots in the order they were waited for
  std::vector<int> inFlightAtWait;  // reads in flight when each wait began
  struct Slot {
    int state = 0;  // 0 idle, 1 in flight, 2 done at once, 3 ended with an error
    Request req{};
    Step step;
    uint32_t got = 0;
    bool waitBroke = false;
    FileHandle file = platform::kInvalidFile;
  };
  std::vector<Slot> slots;
  int cancels = 0;
  int inFlight = 0;
  int maxInFlight = 0;
  const HashJob* job = nullptr;
  std::string fault;

  void Break(const std::string& what) {
    if (fault.empty()) fault = what;
  }

  uint32_t Fill(const Request& r, uint32_t missing, FileHandle file) {
    const std::vector<uint8_t>& data = byFile.empty() ? content : byFile.at(file);
    uint64_t avail = r.offset < data.size() ? data.size() - r.offset : 0;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(avail, r.len));
    n = n > missing ? n - missing : 0;
    memcpy(job->slots[r.slot].data, data.data() + r.offset, n);
    return n;
  }

  static ReadStart Start(void* impl, FileHandle file, uint32_t slot, void* buf, uint32_t len,
                         uint32_t want, uint64_t offset, uint32_t* got, int* err) {
    auto* f = static_cast<FakeReader*>(impl);
    Step step = f->script.count(f->requests.size()) ? f->script[f->requests.size()] : Step{};
    Request r{slot, len, want, offset};
    f->requests.push_back(r);
    Slot& s = f->slots.at(slot);
    if (s.state == 1 || s.state == 2) f->Break("slot reused before its read was consumed");
    if (buf != f->job->slots[slot].data) f->Break("read outside the slot's window");
    if (len == 0 || len > f->job->ioUnit || len % kRequestAlign) f->Break("bad request length");
    if (reinterpret_cast<uintptr_t>(buf) % kDirectBlock) f->Break("unaligned buffer");
    if (offset % kRequestAlign) f->Break("unaligned offset");
    if (want == 0 || want > len) f->Break("wanted length outside the request");
    s = Slot{0, r, step, 0, false, file};
    switch (step.act) {
      case Act::FailStart:
        *err = step.err;
        return ReadStart::Failed;
      case Act::AtOnce:
        s.state = 2;
        *got = s.got = f->Fill(r, 0, file);
        return ReadStart::Done;
      default:
        s.state = 1;
        f->maxInFlight = std::max(f->maxInFlight, ++f->inFlight);
        return ReadStart::Pending;
    }
  }

  static bool Wait(void* impl, FileHandle file, uint32_t slot, uint32_t* got, int* err) {
    auto* f = static_cast<FakeReader*>(impl);
    f->waits.push_back(slot);
    f->inFlightAtWait.push_back(f->inFlight);
    Slot& s = f->slots.at(slot);
    if (file != s.file) f->Break("wait names another file than the read");
    if (s.state == 0) f->Break("wait for a slot with nothing started");
    if (s.state == 3 || (s.step.act == Act::WaitBroken && !s.waitBroke)) {
      s.waitBroke = true;
      *err = s.step.err;
      return false;
    }
    if (s.state == 1) {
      --f->inFlight;
      s.got = f->Fill(s.req, s.step.act == Act::Short ? s.step.shortBy : 0, s.file);
    }
    s.state = s.step.act == Act::FailWait ? 3 : 0;
    *got = s.got;
    if (s.step.act == Act::FailWait) {
      *err = s.step.err;
      return false;
    }
    return true;
  }

  static void Cancel(void* impl, FileHandle) { ++static_cast<FakeReader*>(impl)->cancels; }
  static void Teardown(void*) {}
};

const platform::ReadOps kFakeOps = {
    "fake", FakeReader::Start, FakeReader::Wait, FakeReader::Cancel, FakeReader::Teardown, nullptr};

// Captures what OutMsg writes (to a regular file, so CR LF line ends are folded back to LF).
struct Captured {
  Captured() { testing::internal::CaptureStdout(); }
  std::string Text() {
    FlushOut();
    std::string s = testing::internal::GetCapturedStdout();
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  }
};

class PipelineTest : public testing::Test {
 protected:
  void SetUpJobWith(uint32_t unit, uint32_t ovl, HashAlgo algo = HashAlgo::Xxh3) {
    SetUpJob(job, algo, 0, unit, ovl);
    ASSERT_TRUE(JobCanRead(job));
    platform::CloseReader(&job.reader);
    fake.job = &job;
    fake.slots.assign(job.ovl, {});
    job.reader.ops = &kFakeOps;
    job.reader.impl = &fake;
  }

  void SetContent(uint64_t size, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    fake.content.resize(size);
    for (auto& b : fake.content) b = static_cast<uint8_t>(rng());
  }

  std::string Digest(const std::vector<uint8_t>& data) {
    DigestCtx ctx(job.digest.algo());
    ctx.Update(data.data(), static_cast<uint32_t>(data.size()));
    uint8_t out[kMaxDigestBytes];
    ctx.Final(out);
    char hex[2 * kMaxDigestBytes + 1];
    BinToHexA(out, static_cast<int>(AlgoSize(ctx.algo())), hex);
    return hex;
  }

  std::string JobDigest() {
    uint8_t out[kMaxDigestBytes];
    job.digest.Final(out);
    char hex[2 * kMaxDigestBytes + 1];
    BinToHexA(out, static_cast<int>(AlgoSize(job.digest.algo())), hex);
    return hex;
  }

  bool Run(std::string* messages = nullptr) {
    job.digest.ReinitIfUsed();
    Captured cap;
    std::wstring failure;
    bool ok = ReadAndDigest(job, 3, fake.content.size(), L"f", &failure);
    if (!ok) OutMsg(L"%ls", failure.c_str());
    std::string text = cap.Text();
    if (messages) *messages = text;
    EXPECT_EQ(fake.inFlight, 0) << "reads left in flight";
    EXPECT_EQ(fake.fault, "");
    return ok;
  }

  void TearDown() override {
    job.reader = {};
    Verbose = 0;
  }

  HashJob job;
  FakeReader fake;
};

// The worked figures with the defaults (ovl 8, unit 1 MiB): unit, reads in flight, requests.
TEST_F(PipelineTest, WorkedFiguresIssueTheExpectedRequests) {
  struct Case {
    uint64_t size;
    const char* verbose;
    std::vector<Request> first;  // the first requests (all of them for the small files)
    size_t count;
  };
  const Case cases[] = {
      {1, "  io_unit=32KB ovl=1\n", {{0, 32768, 1, 0}}, 1},
      {40960, "  io_unit=32KB ovl=2\n", {{0, 32768, 32768, 0}, {1, 32768, 8192, 32768}}, 2},
      {204800,
       "  io_unit=64KB ovl=4\n",
       {{0, 65536, 65536, 0},
        {1, 65536, 65536, 65536},
        {2, 65536, 65536, 131072},
        {3, 32768, 8192, 196608}},
       4},
      {20971520, "  io_unit=1024KB ovl=8\n", {{0, 1048576, 1048576, 0}}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SetUpJobWith(kDefaultIoUnit, kDefaultOvl);
    SetContent(c.size);
    const ReadPlan plan = PlanReads(job, c.size);
    EXPECT_EQ("  io_unit=" + std::to_string(plan.unit / 1024) +
                  "KB ovl=" + std::to_string(plan.inFlight) + "\n",
              c.verbose);
    ASSERT_TRUE(Run());
    ASSERT_EQ(fake.requests.size(), c.count);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(fake.requests[i], c.first[i]) << i;
    EXPECT_EQ(JobDigest(), Digest(fake.content));
    EXPECT_EQ(job.files, 1u);
    EXPECT_EQ(job.bytes, c.size);
    TearDownJob(job);
    fake = FakeReader{};
  }
}

// 20 MiB in reads of 1 MiB: each slot is refilled as soon as its read is digested, so eight
// reads stay in flight until the last ones, and the digest takes them in issue order.
TEST_F(PipelineTest, ReadsStayInFlightAndAreDigestedInIssueOrder) {
  SetUpJobWith(kDefaultIoUnit, kDefaultOvl);
  SetContent(20971520);
  ASSERT_TRUE(Run());
  ASSERT_EQ(fake.requests.size(), 20u);
  ASSERT_EQ(fake.waits.size(), 20u);
  EXPECT_EQ(fake.maxInFlight, 8);
  for (size_t i = 0; i < fake.requests.size(); ++i) {
    EXPECT_EQ(fake.requests[i].offset, i * 1048576u);
    EXPECT_EQ(fake.requests[i].slot, i % 8);
    EXPECT_EQ(fake.waits[i], i % 8);
    EXPECT_EQ(fake.inFlightAtWait[i], static_cast<int>(std::min<size_t>(8, 20 - i))) << i;
  }
  EXPECT_EQ(JobDigest(), Digest(fake.content));
}

// ovl 1 and 2 never halve the unit; larger counts halve it down to no less than 32 KiB.
TEST_F(PipelineTest, UnitHalving) {
  struct Case {
    uint32_t unit, ovl;
    uint64_t size;
    uint32_t firstLen, reads;
  };
  const Case cases[] = {
      {1048576, 1, 100, 32768, 1},      // the request is rounded, the unit stays
      {1048576, 2, 300000, 327680, 1},  // one read of the whole remainder
      {1048576, 64, 3000000, 65536, 46},
      {1048576, 64, 1000000, 32768, 31},    // halved down to 32 KiB and no further
      {65536, 8, 65536 * 3 + 1, 65536, 4},  // four reads fill half the slots: no halving
      {32768, 8, 1, 32768, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unit << "/" << c.ovl << "/" << c.size);
    SetUpJobWith(c.unit, c.ovl);
    SetContent(c.size);
    ASSERT_TRUE(Run());
    ASSERT_EQ(fake.requests.size(), c.reads);
    EXPECT_EQ(fake.requests[0].len, c.firstLen);
    EXPECT_EQ(JobDigest(), Digest(fake.content));
    TearDownJob(job);
    fake = FakeReader{};
  }
}

// Reads that complete at once still go through the wait step, in issue order, and the digest
// is the same as for reads that stay pending.
TEST_F(PipelineTest, ReadsCompletedAtOnceAreWaitedForInOrder) {
  SetUpJobWith(65536, 4);
  SetContent(65536 * 9 + 100);
  for (size_t i = 0; i < 10; i += 2) fake.script[i] = {Act::AtOnce};
  ASSERT_TRUE(Run());
  EXPECT_EQ(fake.waits.size(), 10u);
  for (size_t i = 0; i < fake.waits.size(); ++i) EXPECT_EQ(fake.waits[i], i % 4);
  EXPECT_EQ(JobDigest(), Digest(fake.content));
}

// Every failure: one message, false, counters untouched, nothing in flight, and the job works
// for the next file right away.
TEST_F(PipelineTest, FailuresReportOnceAndLeaveTheJobUsable) {
  struct Case {
    const char* what;
    size_t at;
    Step step;
    const char* message;
    int cancels;
  };
  const Case cases[] = {
      {"fails at issue", 5, {Act::FailStart, 5}, "ReadFile err (5) in \"f\"\n", 1},
      {"fails at wait", 9, {Act::FailWait, 61}, "ReadFileWait err (61) in \"f\"\n", 0},
      {"first read fails at wait", 0, {Act::FailWait, 5}, "ReadFileWait err (5) in \"f\"\n", 0},
      {"wait fails with the read still in flight",
       9,
       {Act::WaitBroken, 4},
       "ReadFileWait err (4) in \"f\"\n",
       0},
      {"comes back short",
       3,
       {Act::Short, 0, 100},
       "read size err (1048476 of 1048576) in \"f\"\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpJobWith(65536, 8);
    SetContent(1048576);
    fake.script[c.at] = c.step;
    std::string messages;
    EXPECT_FALSE(Run(&messages));
    EXPECT_EQ(messages, c.message);
    EXPECT_EQ(fake.cancels, c.cancels);
    EXPECT_EQ(job.files, 0u);
    EXPECT_EQ(job.bytes, 0u);
    // The next file may reuse every slot at once.
    fake.script.clear();
    fake.requests.clear();
    SetContent(300000, 2);
    EXPECT_TRUE(Run());
    EXPECT_EQ(JobDigest(), Digest(fake.content));
    EXPECT_EQ(job.files, 1u);
    TearDownJob(job);
    fake = FakeReader{};
  }
}

// A file that grew since its size was taken: the last request, rounded up, brings more than the
// size; the file is reported, not given a digest of bytes it did not have at open.
TEST_F(PipelineTest, GrowthWhileReadingIsReported) {
  SetUpJobWith(kDefaultIoUnit, kDefaultOvl);
  SetContent(100000);
  fake.content.resize(200000, 7);
  job.digest.ReinitIfUsed();
  std::wstring failure;
  int err = -5;
  EXPECT_FALSE(ReadAndDigest(job, 3, 100000, L"f", &failure, &err));
  EXPECT_EQ(failure, L"read size err (131072 of 100000) in \"f\"\n");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(job.files, 0u);
}

// Unaligned reads are impossible by construction: across file sizes around the direct-I/O block
// and the unit, and settings that keep or halve the unit, every request is aligned (checked by
// the fake on each one), the requests tile the file from offset 0 without gap or overlap, and the
// digest is that of the content.
TEST_F(PipelineTest, EveryRequestIsAlignedForUnbufferedReads) {
  struct Setting {
    uint32_t unit, ovl;
  };
  const Setting settings[] = {
      {kDefaultIoUnit, kDefaultOvl},  // halved down to 32 KiB for small files
      {kDefaultIoUnit, 1},            // never halved
      {kDefaultIoUnit, 2},
      {kDefaultIoUnit, 64},  // halved for files of many units too
      {32768, 8},            // the smallest unit: never halved
      {65536, 3},
      {2097152, 16},
  };
  for (const Setting& st : settings) {
    const uint64_t u = st.unit;
    const uint64_t sizes[] = {
        1, 4095, 4096, 4097, u - 1, u, u + 1, 5 * u + 12345, 2 * u - kDirectBlock};
    for (uint64_t size : sizes) {
      SCOPED_TRACE(testing::Message() << st.unit << "/" << st.ovl << "/" << size);
      SetUpJobWith(st.unit, st.ovl);
      SetContent(size);
      ASSERT_TRUE(Run());
      uint64_t next = 0;
      for (const Request& r : fake.requests) {
        EXPECT_EQ(r.offset, next);
        next += r.want;
      }
      EXPECT_EQ(next, size);
      EXPECT_EQ(JobDigest(), Digest(fake.content));
      TearDownJob(job);
      fake = FakeReader{};
    }
  }
}

// An empty file is opened and sized but never read; with no buffer (ovl x unit does not fit) a
// file is opened and sized, then refused without a read or a message of its own.
TEST_F(PipelineTest, NoRequestForAnEmptyFileOrWithoutABuffer) {
  char dir[] = "/tmp/zyvrel-hashjob-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  for (const char* name : {"/empty", "/small"}) {
    FILE* f = fopen((base + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (name[1] == 's') fwrite("0123456789", 1, 10, f);
    fclose(f);
  }
  const std::wstring empty = U8toWTmp((base + "/empty").c_str());
  const std::wstring small = U8toWTmp((base + "/small").c_str());
  const int nameIndex = static_cast<int>(empty.size()) - 5;

  SetUpJobWith(kDefaultIoUnit, kDefaultOvl);
  {
    Captured cap;
    ResultPrinter printer(OutputFormat::Zyvrel);
    EXPECT_TRUE(HashFile(job, WalkFile{empty.c_str(), nameIndex, 0}, printer));
    EXPECT_EQ(cap.Text(), "  xxh3 <" + Digest({}) + ">: empty\n");
  }
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(job.files, 0u);
  TearDownJob(job);
  job.reader = {};

  SetUpJob(job, HashAlgo::Xxh3, 0, 1u << 31, 3);
  ASSERT_FALSE(JobCanRead(job));
  {
    Captured cap;
    ResultPrinter printer(OutputFormat::Zyvrel);
    EXPECT_FALSE(HashFile(job, WalkFile{small.c_str(), nameIndex, 0}, printer));
    EXPECT_EQ(cap.Text(), "");
  }
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(job.files, 0u);
  for (const char* name : {"/empty", "/small"}) unlink((base + name).c_str());
  rmdir(dir);
}

TEST(JobSetUp, WindowsAreFixedAndDisjoint) {
  HashJob job;
  SetUpJob(job, HashAlgo::Md5, 0, 65536, 5);
  ASSERT_TRUE(JobCanRead(job));
  EXPECT_EQ(job.buf.committed, 5u * 65536);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(job.slots[i].data, job.buf.base + i * 65536);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(job.buf.base) % 4096, 0u);
}

// A buffer over 4 GiB cannot be made: no slots, nothing can be read.
TEST(JobSetUp, OversizedBufferLeavesNoSlots) {
  HashJob job;
  SetUpJob(job, HashAlgo::Xxh3, 0, 1u << 31, 3);
  EXPECT_EQ(job.buf.base, nullptr);
  EXPECT_TRUE(job.slots.empty());
  EXPECT_FALSE(JobCanRead(job));
}

TEST(VBufTest, ReserveCommitGrowFree) {
  VBuf b(4096, 3 * 4096);
  ASSERT_NE(b.base, nullptr);
  EXPECT_EQ(b.committed, 4096u);
  b.base[4095] = 1;
  EXPECT_TRUE(b.Grow(100));  // not a page multiple: the next grow must still work
  EXPECT_TRUE(b.Grow(2 * 4096 - 100));
  b.base[3 * 4096 - 1] = 1;
  EXPECT_FALSE(b.Grow(1));  // never past maxSize
  EXPECT_TRUE(b.Grow(0));
  b.used = 5;
  b.Free();
  EXPECT_EQ(b.base, nullptr);
  EXPECT_EQ(b.committed + b.used + b.maxSize, 0u);
}

// Reads across files. Each file is a descriptor of /dev/null (closed by the read-ahead, as a
// real file would be) with content of its own in the scripted reader.
class ReadAheadTest : public PipelineTest {
 protected:
  // Keeps each file's result as a line: its name with its digest and size, or its message.
  struct Kept final : WalkSink {
    std::vector<std::string> lines;
    void Folder(const wchar_t*, int) override {}
    void Digest(const WalkFile& f, HashAlgo algo, const uint8_t* d, uint64_t size) override {
      char hex[2 * kMaxDigestBytes + 1];
      BinToHexA(d, static_cast<int>(AlgoSize(algo)), hex);
      std::ostringstream line;
      line << Narrow(f.path) << ' ' << hex << ' ' << size;
      lines.push_back(line.str());
    }
    void FileFailed(const WalkFile&, const wchar_t* line, int) override {
      lines.push_back(Narrow(line));
    }
    void Note(const wchar_t*, bool) override {}
    static std::string Narrow(const wchar_t* w) { return std::string(w, w + wcslen(w)); }
  };

  // A file of `size` bytes: its descriptor, name and content.
  platform::OpenedFile AddFile(uint64_t size, bool direct = true) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::mt19937 rng(static_cast<uint32_t>(fd * 7 + size));
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    fake.byFile[fd] = data;  // a descriptor closed before is given again: the newest file's
    contents.push_back(std::move(data));
    names.push_back(L"f" + std::to_wstring(fds.size()));
    fds.push_back(fd);
    return {fd, size, direct, {}, false};
  }

  std::string Expected(size_t i) {
    const std::vector<uint8_t>& data = contents[i];
    std::ostringstream line;
    line << 'f' << i << ' ' << Digest(data) << ' ' << data.size();
    return line.str();
  }

  // Every descriptor handed over has been closed (one given again to a later file also was).
  void ExpectAllClosed() {
    for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
  }

  std::deque<std::wstring> names;  // a deque: the names the read-ahead holds never move
  std::vector<int> fds;
  std::vector<std::vector<uint8_t>> contents;
};

// Files of every short size, more of them than slots: each gets its own digest, in the order
// the reads were started, each file's read is one request of its size rounded up, and while
// files are left to digest up to ovl reads are in flight.
TEST_F(ReadAheadTest, ShortFilesAreDigestedInOrderWithReadsInFlight) {
  SetUpJobWith(65536, 4);
  const uint64_t sizes[] = {1, 4095, 4096, 32768, 32769, 65535, 65536, 7, 40000, 100};
  Kept kept;
  {
    ReadAhead ahead(job);
    for (uint64_t size : sizes) {
      platform::OpenedFile opened = AddFile(size);
      ASSERT_TRUE(ahead.Takes(opened));
      ahead.Start(WalkFile{names.back().c_str(), 0, 0}, &opened, nullptr);
      EXPECT_EQ(opened.handle, platform::kInvalidFile);
      if (ahead.full()) {
        EXPECT_TRUE(ahead.FinishOldest(kept));
      }
    }
    while (!ahead.empty()) EXPECT_TRUE(ahead.FinishOldest(kept));
  }
  ASSERT_EQ(kept.lines.size(), std::size(sizes));
  for (size_t i = 0; i < kept.lines.size(); ++i) EXPECT_EQ(kept.lines[i], Expected(i));
  ASSERT_EQ(fake.requests.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const uint32_t len = static_cast<uint32_t>((sizes[i] + 32767) / 32768 * 32768);
    EXPECT_EQ(fake.requests[i],
              (Request{static_cast<uint32_t>(i % 4), len, static_cast<uint32_t>(sizes[i]), 0}));
  }
  EXPECT_EQ(fake.maxInFlight, 4);
  EXPECT_EQ(fake.inFlight, 0);
  EXPECT_EQ(fake.fault, "");
  EXPECT_EQ(job.files, std::size(sizes));
  ExpectAllClosed();
}

// What the read-ahead takes: a file with content that fits one window, while nothing asks for
// the reads one file at a time.
TEST_F(ReadAheadTest, TakesOnlyShortFilesThatBypassTheCache) {
  SetUpJobWith(65536, 4);
  ReadAhead ahead(job);
  EXPECT_TRUE(ahead.Takes({3, 65536, true, {}, false}));
  EXPECT_FALSE(ahead.Takes({3, 65537, true, {}, false}));  // more than one window
  EXPECT_FALSE(ahead.Takes({3, 0, true, {}, false}));     // read to its end, one read after another
  EXPECT_FALSE(ahead.Takes({3, 100, false, {}, false}));  // from the cache: nothing to wait for
  Verbose = 1;
  EXPECT_FALSE(
      ahead.Takes({3, 100, true, {}, false}));  // the verbose note is of the pipeline's reads
}

// A failing read fails its own file only, with the message the pipeline gives; the files
// around it get their digests, and nothing stays in flight or open.
TEST_F(ReadAheadTest, AFailingReadFailsOnlyItsFile) {
  struct Case {
    const char* what;
    Step step;
    const char* message;
  };
  const Case cases[] = {
      {"fails at issue", {Act::FailStart, 5}, "ReadFile err (5) in \"f2\"\n"},
      {"fails at wait", {Act::FailWait, 61}, "ReadFileWait err (61) in \"f2\"\n"},
      {"wait fails with the read in flight",
       {Act::WaitBroken, 4},
       "ReadFileWait err (4) in \"f2\"\n"},
      {"comes back short", {Act::Short, 0, 10}, "read size err (29990 of 30000) in \"f2\"\n"},
      {"completes at once", {Act::AtOnce}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpJobWith(65536, 4);
    fake.script[2] = c.step;
    Kept kept;
    {
      ReadAhead ahead(job);
      for (int i = 0; i < 6; ++i) {
        platform::OpenedFile opened = AddFile(30000);
        ahead.Start(WalkFile{names.back().c_str(), 0, 0}, &opened, nullptr);
        if (ahead.full()) ahead.FinishOldest(kept);
      }
      while (!ahead.empty()) ahead.FinishOldest(kept);
    }
    ASSERT_EQ(kept.lines.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(kept.lines[i], i == 2 && c.message ? std::string(c.message) : Expected(i)) << i;
    }
    EXPECT_EQ(fake.cancels, c.step.act == Act::FailStart ? 1 : 0);
    EXPECT_EQ(job.files, c.message ? 5u : 6u);
    EXPECT_EQ(fake.inFlight, 0);
    EXPECT_EQ(fake.fault, "");
    ExpectAllClosed();
    TearDownJob(job);
    fake = FakeReader{};
    names.clear();
    fds.clear();
    contents.clear();
  }
}

// A read-ahead given up with reads in flight (the run ends) waits for each, also for one whose
// first wait fails, and closes every file, without results.
TEST_F(ReadAheadTest, GivenUpWithReadsInFlightWaitsAndCloses) {
  SetUpJobWith(65536, 4);
  fake.script[1] = {Act::WaitBroken, 4};
  {
    ReadAhead ahead(job);
    for (int i = 0; i < 3; ++i) {
      platform::OpenedFile opened = AddFile(1000);
      ahead.Start(WalkFile{names.back().c_str(), 0, 0}, &opened, nullptr);
    }
    EXPECT_EQ(fake.inFlight, 3);
  }
  EXPECT_EQ(fake.inFlight, 0);
  EXPECT_EQ(fake.fault, "");
  ExpectAllClosed();
}

}  // namespace
}  // namespace zyvrel
