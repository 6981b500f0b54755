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
  // There are 22 characters, and the step of 7 shares no factor with 22, so 22 digits pass before
  // the pattern repeats. Hex(4) is "3aE2": the indexes are 3, 10, 17 and 24 % 22 = 2. Capitals are
  // mixed in, so an entry row also needs a reader that takes both cases.
  static const char kDigits[] = "0123456789abcdefFEDCBA";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kDigits[(i * 7 + 3) % 22];
  return out;
}

// Turns each pair of digits into one byte, so "3aE2" gives 0x3a, 0xe2. A last digit without a
// partner is dropped and empty text gives no bytes. std::stoi throws on a pair that does not start
// as a number, so pass hex digits only.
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
    {kNone, {}, "SHA2-384(f)= " + Hex(96), SumsLine::Entry, HashAlgo::Sha384, L"f", Hex(96)},
    {kNone, {}, "SHA256 (f) " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 (f) = = " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 f) = " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 (f) = " + Hex(63), SumsLine::Malformed},
    {kNone, {}, "SHA256 (f) = " + k40, SumsLine::Malformed},
    {kNone, {}, "XXH64 (f) = " + k32, SumsLine::Malformed},
    {kNone, {}, "SHA3 (f) = " + k64, SumsLine::Malformed},
    {kNone, {}, "SHA256 () = " + k64, SumsLine::Malformed},
    {kNone, {}, "sha256 (f) = " + k64, SumsLine::Malformed},
    // The other algorithms' tag lines, as their peers write them: coreutils (b2sum, cksum -a sm3,
    // sha224sum, sha384sum), rhash --bsd, OpenSSL's dgst and xxhsum --tag.
    {kNone, {}, "SHA224 (f) = " + Hex(56), SumsLine::Entry, HashAlgo::Sha224, L"f", Hex(56)},
    {kNone, {}, "SHA2-224(f)= " + Hex(56), SumsLine::Entry, HashAlgo::Sha224, L"f", Hex(56)},
    {kNone, {}, "SHA384 (f) = " + Hex(96), SumsLine::Entry, HashAlgo::Sha384, L"f", Hex(96)},
    {kNone, {}, "SHA3-256 (f) = " + k64, SumsLine::Entry, HashAlgo::Sha3_256, L"f", k64},
    {kNone, {}, "SHA3-256(f)= " + k64, SumsLine::Entry, HashAlgo::Sha3_256, L"f", k64},
    {kNone, {}, "SHA3-512 (f) = " + k128, SumsLine::Entry, HashAlgo::Sha3_512, L"f", k128},
    {kNone, {}, "BLAKE2b (f) = " + k128, SumsLine::Entry, HashAlgo::Blake2b, L"f", k128},
    {kNone, {}, "BLAKE2B-512(f)= " + k128, SumsLine::Entry, HashAlgo::Blake2b, L"f", k128},
    {kNone, {}, "BLAKE2b-256 (f) = " + k64, SumsLine::Entry, Blake2bOfBytes(32), L"f", k64},
    {kNone, {}, "BLAKE2b-8 (f) = " + Hex(2), SumsLine::Entry, Blake2bOfBytes(1), L"f", Hex(2)},
    {kNone, {}, "BLAKE2b-256 (f) = " + k128, SumsLine::Malformed},
    {kNone, {}, "BLAKE2b-12 (f) = " + Hex(3), SumsLine::Malformed},
    {kNone, {}, "BLAKE2s (f) = " + k64, SumsLine::Entry, HashAlgo::Blake2s, L"f", k64},
    {kNone, {}, "BLAKE2S-256(f)= " + k64, SumsLine::Entry, HashAlgo::Blake2s, L"f", k64},
    {kNone, {}, "SM3 (f) = " + k64, SumsLine::Entry, HashAlgo::Sm3, L"f", k64},
    {kNone, {}, "SM3(f)= " + k64, SumsLine::Entry, HashAlgo::Sm3, L"f", k64},
    {kNone, {}, "CRC32 (f) = " + Hex(8), SumsLine::Entry, HashAlgo::Crc32, L"f", Hex(8)},
    {kNone, {}, "XXH32 (f) = " + Hex(8), SumsLine::Entry, HashAlgo::Xxh32, L"f", Hex(8)},
    {kNone, {}, "XXH3 (f) = " + k16, SumsLine::Entry, HashAlgo::Xxh3_64, L"f", k16},
    // GNU lines of the other lengths: coreutils' reading (SHA-224, SHA-384), xxhsum's (XXH32),
    // and xxhsum's XXH3_ prefix for XXH3's 64 bits.
    {kNone, {}, Hex(56) + "  f", SumsLine::Entry, HashAlgo::Sha224, L"f", Hex(56)},
    {kNone, {}, Hex(96) + "  f", SumsLine::Entry, HashAlgo::Sha384, L"f", Hex(96)},
    {kNone, {}, Hex(8) + "  f", SumsLine::Entry, HashAlgo::Xxh32, L"f", Hex(8)},
    {kNone, {}, k16 + "  f", SumsLine::Entry, HashAlgo::Xxh64, L"f", k16},
    {kNone, {}, "XXH3_" + k16 + "  f", SumsLine::Entry, HashAlgo::Xxh3_64, L"f", k16},
    {kNone, {}, "\\XXH3_" + k16 + "  a\\nb", SumsLine::Entry, HashAlgo::Xxh3_64, L"a\nb", k16},
    {kNone, {}, "XXH3_" + k32 + "  f", SumsLine::Malformed},
    {HashAlgo::Xxh64, {}, "XXH3_" + k16 + "  f", SumsLine::Malformed},
    {HashAlgo::Xxh3_64, {}, k16 + "  f", SumsLine::Entry, HashAlgo::Xxh3_64, L"f", k16},
    {kNone, {}, Hex(2) + "  f", SumsLine::Malformed},
    // A sums file's name names a family: the line's length picks its member.
    {kNone, {}, k64 + "  f", SumsLine::Entry, HashAlgo::Blake3, L"f", k64, kNone, L"B3SUMS"},
    {kNone, {}, k128 + "  f", SumsLine::Entry, HashAlgo::Blake2b, L"f", k128, kNone, L"B2SUMS"},
    {kNone, {}, k64 + "  f", SumsLine::Entry, Blake2bOfBytes(32), L"f", k64, kNone, L"a.b2"},
    {kNone, {}, Hex(2) + "  f", SumsLine::Entry, Blake2bOfBytes(1), L"f", Hex(2), kNone, L"a.b2"},
    {kNone,
     {},
     k64 + "  f",
     SumsLine::Entry,
     HashAlgo::Sha3_256,
     L"f",
     k64,
     kNone,
     L"SHA3-256SUMS"},
    {kNone, {}, k128 + "  f", SumsLine::Entry, HashAlgo::Sha3_512, L"f", k128, kNone, L"x.sha3"},
    {kNone, {}, k64 + "  f", SumsLine::Entry, HashAlgo::Blake2s, L"f", k64, kNone, L"x.blake2s"},
    {kNone, {}, k64 + "  f", SumsLine::Entry, HashAlgo::Sm3, L"f", k64, kNone, L"SM3SUMS"},
    {kNone, {}, k16 + "  f", SumsLine::Entry, HashAlgo::Xxh3_64, L"f", k16, kNone, L"x.xxh3"},
    {kNone, {}, Hex(8) + "  f", SumsLine::Entry, HashAlgo::Crc32, L"f", Hex(8), kNone, L"x.crc32"},
    {kNone, {}, k128 + "  f", SumsLine::Entry, HashAlgo::Sha512, L"f", k128, kNone, L"B3SUMS"},
    // --blake2b takes BLAKE2b at every length, as b2sum -c does; the other options their own.
    {HashAlgo::Blake2b, {}, k64 + "  f", SumsLine::Entry, Blake2bOfBytes(32), L"f", k64},
    {HashAlgo::Blake2b,
     {},
     "BLAKE2b-256 (f) = " + k64,
     SumsLine::Entry,
     Blake2bOfBytes(32),
     L"f",
     k64},
    {Blake2bOfBytes(32), {}, k128 + "  f", SumsLine::Malformed},
    {HashAlgo::Sha3_256, {}, "SHA3-512 (f) = " + k128, SumsLine::Malformed},
    {HashAlgo::Sha3_256, {}, k64 + "  f", SumsLine::Entry, HashAlgo::Sha3_256, L"f", k64},
    // SFV lines ("name CRC32", ';' comments) as rhash --crc32 writes them.
    {kNone, {}, "f 3610A686", SumsLine::Entry, HashAlgo::Crc32, L"f", "3610A686"},
    {kNone, {}, "a name  3610a686", SumsLine::Entry, HashAlgo::Crc32, L"a name", "3610a686"},
    {kNone, {}, "; Generated by RHash", SumsLine::Ignored},
    {kNone, {}, "f 3610A68", SumsLine::Malformed},
    {kNone, {}, " 3610A686", SumsLine::Malformed},
    {HashAlgo::Xxh32, {}, "f 3610A686", SumsLine::Malformed},
    // A name that looks like a digest: a GNU line, unless the file's name says SFV.
    {kNone, {}, "12345678 ABCDEF01", SumsLine::Entry, HashAlgo::Xxh32, L"ABCDEF01", "12345678"},
    {kNone,
     {},
     "12345678 ABCDEF01",
     SumsLine::Entry,
     HashAlgo::Crc32,
     L"12345678",
     "ABCDEF01",
     kNone,
     L"files.sfv"},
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

// A GNU line read as its length's usual digest while others write as many digits is marked, so
// that its failure can name them; a line whose algorithm is told is not.
TEST(SumsReader, GuessedLinesAreMarked) {
  const struct {
    HashAlgo given;
    const wchar_t* sums;
    std::string line;
    bool guessed;
  } kLines[] = {
      {kNone, L"SUMS", k64 + "  f", true},
      {kNone, L"SUMS", k128 + "  f", true},
      {kNone, L"SUMS", Hex(8) + "  f", true},
      {kNone, L"SUMS", k16 + "  f", true},
      {kNone, L"B3SUMS", k64 + "  f", false},
      {HashAlgo::Sha256, L"SUMS", k64 + "  f", false},
      {kNone, L"SUMS", "SHA256 (f) = " + k64, false},
      {kNone, L"SUMS", k32 + "  f", false},
      {kNone, L"SUMS", "XXH3_" + k16 + "  f", false},
  };
  for (const auto& c : kLines) {
    SumsReader reader(c.given, c.sums);
    SumsEntry entry;
    ASSERT_EQ(reader.Read(c.line, &entry), SumsLine::Entry) << c.line;
    EXPECT_EQ(entry.guessed, c.guessed) << c.line;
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
      {L"files.xxh32", HashAlgo::Xxh32},
      {L"B2SUMS", HashAlgo::Blake2b},
      {L"x.b2", HashAlgo::Blake2b},
      {L"SHA3-256SUMS", HashAlgo::Sha3_256},
      {L"a.sfv", HashAlgo::Crc32},
      {L"SHA224SUMS", HashAlgo::Sha224},
      {L"b2sums.md5", kNone},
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
