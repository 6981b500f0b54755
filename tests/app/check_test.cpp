// The sums-line reader: which lines are entries, which are ignored, which are malformed, and what
// an entry holds (algorithm, digest bytes, name joined with the folder header above it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sums.h"

namespace zyvrel {
namespace {

// n hex digits, not all alike, so that a digest read from the wrong place shows.
std::string Hex(size_t n) {
  static const char kDigits[] = "0123456789abcdefFEDCBA";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kDigits[(i * 7 + 3) % 22];
  return out;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Case {
  HashAlgo given;                   // the algorithm option, None when there is none
  std::vector<std::string> before;  // lines read first (headers, the file's first GNU line)
  std::string line;
  SumsLine kind;
  HashAlgo algo = HashAlgo::None;  // for entries
  std::wstring name = L"";
  std::string hex = "";              // the digest's digits in the line
  HashAlgo orAlgo = HashAlgo::None;  // the second digest that may have written it
  const wchar_t* sums = L"SUMS";     // the sums file's name (null: standard input)
};

const std::string k16 = Hex(16), k32 = Hex(32), k40 = Hex(40), k64 = Hex(64), k128 = Hex(128);
constexpr HashAlgo kNone = HashAlgo::None;
constexpr HashAlgo kMd5 = HashAlgo::Md5, kXxh3 = HashAlgo::Xxh3;

const Case kCases[] = {
    // This program's own lines: names below the last header.
    {kNone,
     {"/data/ :"},
     "  sha256 <" + k64 + ">: a.txt",
     SumsLine::Entry,
     HashAlgo::Sha256,
     L"/data/a.txt",
     k64},
    {kNone,
     {"/data/ :\r"},
     "  sha1 <" + k40 + ">: a b\r",
     SumsLine::Entry,
     HashAlgo::Sha1,
     L"/data/a b",
     k40},
    {kNone,
     {"$'/data/a\\tb'/ :"},
     "  md5 <" + k32 + ">: $'new\\nline'",
     SumsLine::Entry,
     HashAlgo::Md5,
     L"/data/a\tb/new\nline",
     k32},
    {kNone, {"/ :"}, "  xxhash <" + k16 + ">: f", SumsLine::Entry, HashAlgo::Xxh64, L"/f", k16},
    {kNone,
     {"/a/ :", "/b/ :"},
     "  xxh3 <" + k32 + ">: f",
     SumsLine::Entry,
     HashAlgo::Xxh3,
     L"/b/f",
     k32},
    {kNone, {}, "  sha512 <" + k128 + ">: f", SumsLine::Entry, HashAlgo::Sha512, L"f", k128},
    {kNone, {"/d/ :"}, "  md5 <" + Hex(30) + ">: f", SumsLine::Malformed},
    {kNone, {"/d/ :"}, "  md5 <" + k32 + "> f", SumsLine::Malformed},
    {kNone, {"/d/ :"}, "  sha3 <" + k64 + ">: f", SumsLine::Malformed},
    {kNone, {"/d/ :"}, "  md5 <" + k32 + ">: $'unclosed", SumsLine::Malformed},
    {kNone, {}, "data/ :", SumsLine::Malformed},  // headers hold full paths
    {kNone, {}, "$'/data/a\\tb'/ :", SumsLine::Ignored},
    {kNone, {}, "Total: 2files, 0.0MiB, 0.0sec, 0.0MiB/s", SumsLine::Ignored},
    {kNone, {}, "Total: 2files, 0.0MiB, 0.0sec, 0.0MiB/s\r", SumsLine::Ignored},
    {kNone, {}, "  io_unit=1024KB ovl=8", SumsLine::Ignored},
    {kNone, {}, "", SumsLine::Ignored},
    {kNone, {}, "\r", SumsLine::Ignored},
    {kNone, {}, "# sha256sum of the release", SumsLine::Ignored},
    {kNone, {}, "Total: 2 files", SumsLine::Malformed},
    // GNU lines: the algorithm from the digit count.
    {kNone, {}, k64 + "  a b", SumsLine::Entry, HashAlgo::Sha256, L"a b", k64},
    {kNone, {}, k64 + " *bin", SumsLine::Entry, HashAlgo::Sha256, L"bin", k64},
    {kNone, {}, k16 + "  f\r", SumsLine::Entry, HashAlgo::Xxh64, L"f", k16},
    {kNone, {}, k40 + "  f", SumsLine::Entry, HashAlgo::Sha1, L"f", k40},
    {kNone, {}, k128 + "  f", SumsLine::Entry, HashAlgo::Sha512, L"f", k128},
    // 32 digits: MD5 or XXH3-128, MD5 tried first, unless the sums file's name says which.
    {kNone, {}, k32 + "  f", SumsLine::Entry, kMd5, L"f", k32, kXxh3},
    {kNone, {}, k32 + "  f", SumsLine::Entry, kMd5, L"f", k32, kXxh3, nullptr},
    {kNone, {}, k32 + "  f", SumsLine::Entry, kMd5, L"f", k32, kNone, L"MD5SUMS"},
    {kNone, {}, k32 + "  f", SumsLine::Entry, kMd5, L"f", k32, kNone, L"/x.y/sums.md5"},
    {kNone, {}, k32 + "  f", SumsLine::Entry, kXxh3, L"f", k32, kNone, L"data.xxh128"},
    {kNone, {}, k32 + "  f", SumsLine::Entry, kXxh3, L"f", k32, kNone, L"XXH3SUMS"},
    {kNone, {}, k32 + "  f", SumsLine::Entry, kMd5, L"f", k32, kXxh3, L"SHA256SUMS"},
    {kNone, {}, k32 + "  f", SumsLine::Entry, kMd5, L"f", k32, kXxh3, L"md5-xxh128.txt"},
    {kNone, {}, k64 + "  f", SumsLine::Entry, HashAlgo::Sha256, L"f", k64, kNone, L"MD5SUMS"},
    {kMd5, {}, k32 + "  f", SumsLine::Entry, kMd5, L"f", k32, kNone, L"a.xxh128"},
    // Blanks before a GNU or tag line are passed over.
    {kNone, {}, " \t " + k64 + "  f", SumsLine::Entry, HashAlgo::Sha256, L"f", k64},
    {kNone, {}, "  \\" + k64 + "  a\\nb", SumsLine::Entry, HashAlgo::Sha256, L"a\nb", k64},
    {kNone, {}, "\tSHA1 (f) = " + k40, SumsLine::Entry, HashAlgo::Sha1, L"f", k40},
    {kNone, {}, " \t ", SumsLine::Malformed},
    {kNone,
     {},
     "\\" + k64 + "  back\\\\slash\\nx\\r",
     SumsLine::Entry,
     HashAlgo::Sha256,
     L"back\\slash\nx\r",
     k64},
    {kNone, {}, k64 + "  back\\slash", SumsLine::Entry, HashAlgo::Sha256, L"back\\slash", k64},
    {kNone, {}, "\\" + k64 + "  bad\\q", SumsLine::Malformed},
    {kNone, {}, "\\" + k64 + "  end\\", SumsLine::Malformed},
    {kNone, {}, k64 + " ", SumsLine::Malformed},
    {kNone, {}, k64 + "  ", SumsLine::Entry, HashAlgo::Sha256, L" ", k64},  // as coreutils reads it
    {kNone, {}, k64, SumsLine::Malformed},
    {kNone, {}, Hex(30) + "  f", SumsLine::Malformed},
    {kNone, {}, Hex(66) + "  f", SumsLine::Malformed},
    {kNone, {}, Hex(63) + "g  f", SumsLine::Malformed},
    {kNone, {}, k64 + std::string("  a\0b", 5), SumsLine::Malformed},
    // One blank between digest and name (BSD's -r), never mixed with two in one file.
    {kNone, {}, k64 + " name", SumsLine::Entry, HashAlgo::Sha256, L"name", k64},
    {kNone, {}, k64 + "\tname", SumsLine::Entry, HashAlgo::Sha256, L"name", k64},
    {kNone, {k64 + "  a"}, k64 + " b", SumsLine::Malformed},
    {kNone, {k64 + " a"}, k64 + "  b", SumsLine::Entry, HashAlgo::Sha256, L" b", k64},
    // The algorithm option decides for plain lines only.
    {HashAlgo::Xxh3, {}, k32 + "  f", SumsLine::Entry, HashAlgo::Xxh3, L"f", k32},
    {HashAlgo::Sha1, {}, k64 + "  f", SumsLine::Malformed},
    // With an option, only its own lines are entries, whatever their form.
    {HashAlgo::Sha1, {}, "MD5 (f) = " + k32, SumsLine::Malformed},
    {HashAlgo::Sha512, {}, "SHA512 (f) = " + k128, SumsLine::Entry, HashAlgo::Sha512, L"f", k128},
    {HashAlgo::Sha512, {}, "SHA2-256(f)= " + k64, SumsLine::Malformed},
    {HashAlgo::Sha512, {"/d/ :"}, "  sha256 <" + k64 + ">: f", SumsLine::Malformed},
    {HashAlgo::Sha256,
     {"/d/ :"},
     "  sha256 <" + k64 + ">: f",
     SumsLine::Entry,
     HashAlgo::Sha256,
     L"/d/f",
     k64},
    {kXxh3, {}, "XXH128 (f) = " + k32, SumsLine::Entry, kXxh3, L"f", k32},
    {kXxh3, {}, "MD5 (f) = " + k32, SumsLine::Malformed},
    // BSD tag lines, xxhsum's included.
    {kNone,
     {},
     "SHA256 (a (1) = b) = " + k64,
     SumsLine::Entry,
     HashAlgo::Sha256,
     L"a (1) = b",
     k64},
    {kNone, {}, "MD5 (f) = " + k32 + "\r", SumsLine::Entry, HashAlgo::Md5, L"f", k32},
    {kNone, {}, "SHA1 (f) = " + k40, SumsLine::Entry, HashAlgo::Sha1, L"f", k40},
    {kNone, {}, "SHA512 (f) = " + k128, SumsLine::Entry, HashAlgo::Sha512, L"f", k128},
    {kNone, {}, "XXH64 (f) = " + k16, SumsLine::Entry, HashAlgo::Xxh64, L"f", k16},
    {kNone, {}, "XXH128 (f) = " + k32, SumsLine::Entry, HashAlgo::Xxh3, L"f", k32},
    {kNone, {}, "XXH3_128 (f) = " + k32, SumsLine::Entry, HashAlgo::Xxh3, L"f", k32},
    {kNone, {}, "\\SHA1 (a\\nb) = " + k40, SumsLine::Entry, HashAlgo::Sha1, L"a\nb", k40},
    // OpenSSL's lines, its 3.x names for SHA-2 included, and rhash's padded tags.
    {kNone, {}, "SHA2-256(f)= " + k64, SumsLine::Entry, HashAlgo::Sha256, L"f", k64},
    {kNone, {}, "SHA2-512(f)= " + k128, SumsLine::Entry, HashAlgo::Sha512, L"f", k128},
    {kNone, {}, "SHA256(f)= " + k64, SumsLine::Entry, HashAlgo::Sha256, L"f", k64},
    {kNone, {}, "MD5(a (1))= " + k32, SumsLine::Entry, kMd5, L"a (1)", k32},
    {kNone, {}, "SHA1(f)= " + k40 + "\r", SumsLine::Entry, HashAlgo::Sha1, L"f", k40},
    {kNone, {}, "MD5   (f) = " + k32, SumsLine::Entry, kMd5, L"f", k32},
    {kNone, {}, "SHA1  (a b) = " + k40, SumsLine::Entry, HashAlgo::Sha1, L"a b", k40},
    {kNone, {}, "SHA256 (f)=\t" + k64, SumsLine::Entry, HashAlgo::Sha256, L"f", k64},
    {kNone, {}, "SHA2-512/256(f)= " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA2-384(f)= " + Hex(96), SumsLine::Malformed},
    {kNone, {}, "SHA256 (f) " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 (f) = = " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 f) = " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 (f) = " + Hex(63), SumsLine::Malformed},
    {kNone, {}, "SHA256 (f) = " + k40, SumsLine::Malformed},
    {kNone, {}, "XXH64 (f) = " + k32, SumsLine::Malformed},
    {kNone, {}, "SHA3 (f) = " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 () = " + k64, SumsLine::Malformed},
    {kNone, {}, "sha256 (f) = " + k64, SumsLine::Malformed},
};

TEST(SumsReader, LinesTable) {
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case " << index++ << ": " << c.line);
    SumsReader reader(c.given, c.sums);
    for (const std::string& line : c.before) {
      SumsEntry ignored;
      ASSERT_NE(reader.Read(line, &ignored), SumsLine::Malformed) << line;
    }
    SumsEntry entry;
    ASSERT_EQ(reader.Read(c.line, &entry), c.kind);
    if (c.kind != SumsLine::Entry) continue;
    EXPECT_EQ(entry.algo, c.algo);
    EXPECT_EQ(entry.orAlgo, c.orAlgo);
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.digest, Bytes(c.hex));
  }
}

TEST(SumsReader, TheNoteIsOnlyForAmbiguousLines) {
  SumsEntry entry;
  SumsReader bare(kNone, L"SUMS");
  EXPECT_EQ(bare.Read("MD5 (f) = " + k32, &entry), SumsLine::Entry);
  EXPECT_EQ(bare.Read(k64 + "  f", &entry), SumsLine::Entry);
  EXPECT_FALSE(bare.assumedMd5());
  EXPECT_EQ(bare.Read(k32 + "  f", &entry), SumsLine::Entry);
  EXPECT_TRUE(bare.assumedMd5());
  for (SumsReader told : {SumsReader(kMd5, L"SUMS"), SumsReader(kNone, L"SUMS.md5"),
                          SumsReader(kNone, L"SUMS.xxh128")}) {
    EXPECT_EQ(told.Read(k32 + "  f", &entry), SumsLine::Entry);
    EXPECT_FALSE(told.assumedMd5());
  }
}

TEST(SumsReader, NamesThatNameAnAlgorithm) {
  const struct {
    const wchar_t* name;
    HashAlgo algo;
  } kNames[] = {
      {L"MD5SUMS", kMd5},
      {L"md5sums.txt", kMd5},
      {L"md5sum.txt", kMd5},
      {L"release.MD5", kMd5},
      {L"dir.xxh128/sums.md5", kMd5},
      {L"XXH128SUMS", kXxh3},
      {L"a.xxh3", kXxh3},
      {L"sums.xxh3_128", kXxh3},
      {L"SHA256SUMS", HashAlgo::Sha256},
      {L"b.sha512", HashAlgo::Sha512},
      {L"c.xxh64", HashAlgo::Xxh64},
      {L"SUMS", kNone},
      {L"checksums", kNone},
      {L"mymd5.txt", kNone},
      {L"files.xxh32", kNone},
      {L"md5.xxh128", kNone},
      {L"-", kNone},
      {L"", kNone},
      {nullptr, kNone},
  };
  for (const auto& c : kNames) {
    EXPECT_EQ(AlgoNamedBy(c.name), c.algo) << (c.name ? c.name : L"(standard input)");
  }
}

}  // namespace
}  // namespace zyvrel
