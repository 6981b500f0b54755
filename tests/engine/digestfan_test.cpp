// Several digests fed by one read pipeline, against a scripted reader that checks, on every
// request, that the window it is about to fill has been taken by every digest.
#include "engine/digestfan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/hashjob.h"

namespace zyvrel {
namespace {

using platform::FileHandle;
using platform::ReadStart;

enum class Act { Pending, AtOnce, FailStart, FailWait };

// Reads that complete at once fill the window when they start, as a fast device would: a
// window still being digested would be overwritten under its digest.
struct ScriptedReader {
  std::vector<uint8_t> content;
  std::map<size_t, Act> script;  // by read number
  size_t reads = 0;
  HashJob* job = nullptr;
  std::vector<uint64_t> offsets;  // per slot
  std::vector<uint32_t> lens;
  std::vector<Act> acts;  // per slot: what its latest read does
  std::string fault;

  static ReadStart Start(void* impl, FileHandle, uint32_t slot, void* buf, uint32_t, uint32_t want,
                         uint64_t offset, uint32_t* got, int* err) {
    auto* r = static_cast<ScriptedReader*>(impl);
    const Act act = r->script.count(r->reads) ? r->script[r->reads] : Act::Pending;
    ++r->reads;
    if (r->job->fan && !r->job->fan->Idle(slot) && r->fault.empty()) {
      r->fault = "window read into before every digest took it";
    }
    r->offsets[slot] = offset;
    r->lens[slot] = want;
    r->acts[slot] = act;
    if (act == Act::FailStart) {
      *err = 5;
      return ReadStart::Failed;
    }
    // Every read fills its window at once; AtOnce also says so.
    std::memcpy(buf, r->content.data() + offset, want);
    if (act == Act::AtOnce) {
      *got = want;
      return ReadStart::Done;
    }
    return ReadStart::Pending;
  }
  static bool Wait(void* impl, FileHandle, uint32_t slot, uint32_t* got, int* err) {
    auto* r = static_cast<ScriptedReader*>(impl);
    *got = r->lens[slot];
    const bool fails = r->acts[slot] == Act::FailWait;
    if (fails) *err = 5;
    return !fails;
  }
  static void Cancel(void*, FileHandle) {}
  static void Teardown(void*) {}
};

const platform::ReadOps kScriptedOps = {"scripted",
                                        ScriptedReader::Start,
                                        ScriptedReader::Wait,
                                        ScriptedReader::Cancel,
                                        ScriptedReader::Teardown,
                                        nullptr};

const HashAlgo kAlgos[] = {HashAlgo::Sha512, HashAlgo::Md5, HashAlgo::Xxh3};

std::vector<uint8_t> Random(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

std::vector<uint8_t> Alone(HashAlgo algo, const std::vector<uint8_t>& data) {
  DigestCtx ctx(algo);
  ctx.Update(data.data(), static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> out(kMaxDigestBytes);
  ctx.Final(out.data());
  out.resize(AlgoSize(algo));
  return out;
}

class DigestFanTest : public testing::Test {
 protected:
  void SetUp() override {
    SetUpJob(job, kAlgos, 0, 32768, 4, platform::ReaderKind::Sync);
    ASSERT_TRUE(JobCanRead(job));
    ASSERT_TRUE(job.fan);
    platform::CloseReader(&job.reader);
    reader.job = &job;
    reader.offsets.assign(job.ovl, 0);
    reader.lens.assign(job.ovl, 0);
    reader.acts.assign(job.ovl, Act::Pending);
    job.reader.ops = &kScriptedOps;
    job.reader.impl = &reader;
  }
  void TearDown() override { job.reader = {}; }

  bool Run(const std::vector<uint8_t>& data) {
    reader.content = data;
    reader.reads = 0;
    ReinitDigests(job, WalkFile{});
    std::wstring failure;
    const bool ok = ReadAndDigest(job, 3, data.size(), L"f", &failure);
    // Every way out leaves every window free for the next file.
    for (uint32_t i = 0; i < job.ovl; ++i) EXPECT_TRUE(job.fan->Idle(i)) << i;
    EXPECT_EQ(reader.fault, "");
    return ok;
  }

  void ExpectDigestsOf(const std::vector<uint8_t>& data) {
    job.fan->Settle();
    for (size_t i = 0; i < job.fan->size(); ++i) {
      std::vector<uint8_t> got(kMaxDigestBytes);
      job.fan->ctx(i).Final(got.data());
      got.resize(AlgoSize(kAlgos[i]));
      EXPECT_EQ(got, Alone(kAlgos[i], data)) << AlgoLabel(kAlgos[i]);
    }
  }

  HashJob job;
  ScriptedReader reader;
};

TEST_F(DigestFanTest, EachDigestEqualsItsRunAloneAtEverySize) {
  for (const size_t size :
       {size_t{1}, size_t{32767}, size_t{32769}, size_t{1048579}, size_t{3 * 1048576 + 4097}}) {
    SCOPED_TRACE(size);
    for (bool atOnce : {false, true}) {
      reader.script.clear();
      // Reads that complete at once let the pipeline run as far ahead as it may.
      if (atOnce) {
        for (size_t i = 0; i < 200; ++i) reader.script[i] = Act::AtOnce;
      }
      const std::vector<uint8_t> data = Random(size, static_cast<uint32_t>(size));
      ASSERT_TRUE(Run(data));
      ExpectDigestsOf(data);
    }
  }
}

TEST_F(DigestFanTest, AFailedReadLeavesTheNextFileRight) {
  const std::vector<uint8_t> first = Random(2 * 1048576, 7);
  const std::vector<uint8_t> second = Random(1048576 + 11, 8);
  for (const Act failure : {Act::FailWait, Act::FailStart}) {
    reader.script.clear();
    for (size_t i = 0; i < 40; ++i) reader.script[i] = Act::AtOnce;
    reader.script[9] = failure;
    EXPECT_FALSE(Run(first));
    reader.script.clear();
    ASSERT_TRUE(Run(second));
    ExpectDigestsOf(second);
  }
}

}  // namespace
}  // namespace zyvrel
