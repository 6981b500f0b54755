// BLAKE3 on many cores against b3sum: the tree of windows fed as the read pipeline feeds it
// (windows reused only once released), with pools of several sizes, and whole files through a
// job with several read units, reads in flight and both kinds of reads, and from mappings.
#include "engine/blake3tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/hashjob.h"
#include "support/text.h"
#include "temp_dir.h"

namespace zyvrel {
namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

// The sizes at which BLAKE3's tree changes shape: the block (64), the chunk (1 KiB), a few chunks,
// and each power of two from 4 KiB to 64 MiB with its neighbours.
std::vector<uint64_t> Sizes() {
  std::vector<uint64_t> sizes = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3072};
  for (uint64_t p = 4 * KiB; p <= 64 * MiB; p <<= 1) {
    sizes.insert(sizes.end(), {p - 1, p, p + 1});
  }
  return sizes;
}

std::string Hex(const uint8_t* d, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// The data of every size is a prefix of one pseudo-random buffer; b3sum's digest of each size.
class Blake3Reference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new std::vector<uint8_t>(64 * MiB + 1);
    std::mt19937 rng(3);
    for (auto& b : *data_) b = static_cast<uint8_t>(rng());
    dir_ = new testing::TempDir("blake3");
    expected_ = new std::vector<std::string>;
    for (uint64_t size : Sizes()) {
      const std::string path = *dir_ / "sized";
      WriteFile(path, size);
      expected_->push_back(B3sum(path));
      std::remove(path.c_str());
    }
  }
  static void TearDownTestSuite() {
    delete data_;
    delete dir_;
    delete expected_;
  }
  static void WriteFile(const std::string& path, uint64_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data_->data(), 1, size, f), size);
    std::fclose(f);
  }
  static std::string B3sum(const std::string& path) {
    std::string command = "b3sum --no-names '";
    command.append(path).append("'");
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "no b3sum";
    char line[128] = {};
    if (!std::fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  static std::vector<uint8_t>* data_;
  static testing::TempDir* dir_;
  static std::vector<std::string>* expected_;
};
std::vector<uint8_t>* Blake3Reference::data_ = nullptr;
testing::TempDir* Blake3Reference::dir_ = nullptr;
std::vector<std::string>* Blake3Reference::expected_ = nullptr;

// How windows are cut: a read unit (all windows but the last are that long, as the pipeline
// reads them) or, with `odd`, lengths in turn from a list (short reads, misaligned offsets).
struct Cut {
  uint32_t unit;
  uint32_t slots;
  std::vector<uint32_t> odd;
};

// Feeds size bytes through the tree as the pipeline does: window i goes to slot i mod slots,
// which is released, then refilled (a window digested late would be overwritten under it).
std::string ThroughTree(Blake3Tree& tree, const uint8_t* data, uint64_t size, const Cut& cut) {
  const uint32_t most = cut.odd.empty() ? cut.unit : 256 * KiB;
  std::vector<uint8_t> buf(static_cast<size_t>(most) * cut.slots);
  tree.Begin();
  uint64_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    uint32_t len = cut.odd.empty() ? cut.unit : cut.odd[i % cut.odd.size()];
    if (len > size - at) len = static_cast<uint32_t>(size - at);
    const uint32_t slot = static_cast<uint32_t>(i % cut.slots);
    tree.Release(slot);
    uint8_t* window = buf.data() + static_cast<size_t>(slot) * most;
    std::memcpy(window, data + at, len);
    tree.Publish(slot, window, len);
    at += len;
  }
  uint8_t out[32];
  tree.Final(out);
  return Hex(out, sizeof out);
}

TEST_F(Blake3Reference, TreeOfWindowsIsB3sumsDigest) {
  const Cut cuts[] = {
      {32 * KiB, 1, {}},
      {64 * KiB, 3, {}},
      {1 * MiB, 8, {}},
      {4 * MiB, 2, {}},
      {0, 4, {4097, 64 * KiB, 1024, 128 * KiB, 256 * KiB, 3000}},
  };
  const std::vector<uint64_t> sizes = Sizes();
  for (unsigned threads : {0u, 1u, 3u}) {
    Blake3Pool pool(threads);
    for (const Cut& cut : cuts) {
      Blake3Tree tree(pool, cut.slots);
      for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(ThroughTree(tree, data_->data(), sizes[i], cut), (*expected_)[i])
            << "size " << sizes[i] << ", threads " << threads << ", unit " << cut.unit << ", slots "
            << cut.slots;
      }
    }
  }
}

struct DigestSink : WalkSink {
  std::string hex;
  std::wstring failed;
  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile&, HashAlgo algo, const uint8_t* digest, uint64_t) override {
    hex = algo == HashAlgo::Blake3 ? Hex(digest, AlgoSize(algo)) : "another digest";
  }
  void FileFailed(const WalkFile&, const wchar_t* line, int) override { failed = line; }
  void Note(const wchar_t*, bool) override {}
};

TEST_F(Blake3Reference, FilesThroughTheJobAreB3sumsDigests) {
  // From a mebibyte on, files read through the cache are digested from a mapping of them, or
  // (map false) read; the others' reads bypass the cache (or, as the files were just written,
  // go through it).
  struct Setting {
    uint32_t ioUnit, ovl, flags;
    bool map;
  };
  const Setting settings[] = {
      {kDefaultIoUnit, kDefaultOvl, 0, true},
      {kDefaultIoUnit, kDefaultOvl, kFlagUseCache, true},
      {kDefaultIoUnit, kDefaultOvl, 0, false},
      {32 * KiB, 1, 0, true},
      {96 * KiB, 5, 0, true},  // windows at offsets no power of two divides
      {256 * KiB, 3, kFlagUseCache, true},
      {256 * KiB, 3, kFlagUseCache, false},
      {4 * MiB, 16, 0, true},
      {4 * MiB, 16, 0, false},
  };
  const std::vector<uint64_t> sizes = Sizes();
  for (const Setting& s : settings) {
    HashJob job;
    SetUpJob(job, HashAlgo::Blake3, s.flags, s.ioUnit, s.ovl);
    ASSERT_TRUE(JobCanRead(job));
    job.mapFiles = s.map ? MapFiles::All : MapFiles::None;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Below a mebibyte the job's own digest serves; those are covered once.
      if (sizes[i] < kTreeMinFile && s.ioUnit != kDefaultIoUnit) continue;
      const std::string path = *dir_ / "file";
      WriteFile(path, sizes[i]);
      const std::wstring wide = U8toWTmp(path.c_str());
      WalkFile file;
      file.path = wide.c_str();
      DigestSink sink;
      EXPECT_TRUE(HashFile(job, file, sink)) << WtoU8Tmp(sink.failed.c_str());
      EXPECT_EQ(sink.hex, (*expected_)[i])
          << "size " << sizes[i] << ", unit " << s.ioUnit << ", ovl " << s.ovl << ", flags "
          << s.flags << ", map " << s.map;
    }
  }
}

// A file cut short between its open and its digest, whose mapping then reaches past its end:
// the digests' threads (BLAKE3's pool, the job's own for SHA-256, one per digest for both at
// once) meet pages that are gone, and the file fails as changed, with the job fit for the next.
TEST_F(Blake3Reference, AFileCutShortUnderItsMappingFailsAsChanged) {
  const std::vector<HashAlgo> blake3 = {HashAlgo::Blake3}, sha256 = {HashAlgo::Sha256},
                              both = {HashAlgo::Sha256, HashAlgo::Blake3};
  for (const auto* algos : {&blake3, &sha256, &both}) {
    for (uint32_t unit : {kDefaultIoUnit, 64 * KiB}) {
      SCOPED_TRACE(::testing::Message() << algos->size() << " digests, unit " << unit);
      HashJob job;
      SetUpJob(job, *algos, kFlagUseCache, unit, kDefaultOvl, platform::ReaderKind::Map);
      ASSERT_TRUE(JobCanRead(job));
      const std::string path = *dir_ / "cut";
      WriteFile(path, 64 * MiB + 1);
      const std::wstring wide = U8toWTmp(path.c_str());
      WalkFile file;
      file.path = wide.c_str();
      DigestSink sink;
      platform::OpenedFile opened;
      ASSERT_TRUE(OpenForHash(job, file, sink, &opened));
      ASSERT_EQ(truncate(path.c_str(), 5 * MiB + 3), 0);
      EXPECT_FALSE(HashOpened(job, file, &opened, sink));
      EXPECT_NE(sink.failed.find(L"changed while it was read"), std::wstring::npos)
          << WtoU8Tmp(sink.failed.c_str());
      EXPECT_EQ(job.files, 0u);
      // The next file is digested as ever.
      if (algos == &blake3) {
        WriteFile(path, 64 * MiB + 1);
        DigestSink next;
        EXPECT_TRUE(HashFile(job, file, next)) << WtoU8Tmp(next.failed.c_str());
        EXPECT_EQ(next.hex, expected_->back());
      }
    }
  }
}

}  // namespace
}  // namespace zyvrel
