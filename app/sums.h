// Sums files, read line by line. Each line's form is found on its own: this program's output
// (folder headers and "  label <hex>: name" lines), GNU lines ("hex  name", "hex *name",
// backslash-escaped names, xxhsum's "XXH3_hex  name"), tag lines ("SHA256 (name) = hex",
// rhash's padded tags, OpenSSL's "SHA2-256(name)= hex") and SFV lines ("name CRC32").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/digest.h"

namespace zyvrel {

// One digest of a line that holds several (a JSON line's "digests").
struct SumsDigest {
  HashAlgo algo = HashAlgo::None;
  std::vector<uint8_t> bytes;
};

// One line of a sums file, read.
struct SumsEntry {
  HashAlgo algo = HashAlgo::None;
  // A second digest that may have written the line (None: none): a 32-digit GNU line of a sums
  // file whose name does not say, MD5's or XXH3-128's. The entry matches when the file's `algo`
  // digest is `digest`, or else its orAlgo digest is.
  HashAlgo orAlgo = HashAlgo::None;
  std::vector<uint8_t> digest;
  std::wstring name;    // as the line gives it, joined with the folder header above it
  bool native = false;  // a result line of this program's own form (not a GNU or BSD line)
  // A GNU line whose algorithm only its number of digits gave (SHA-256 for 64), while other
  // algorithms write that many too: a failure names them.
  bool guessed = false;
  std::string bytes;  // a GNU or tag line's name as its bytes, unescaped
  // A JSON line's own (app/jsonlines.h): every digest it holds, in its order, and the file's
  // facts when it was hashed, each where the line has it (times in nanoseconds since 1970 UTC).
  bool json = false;
  std::vector<SumsDigest> digests;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
  std::optional<int64_t> ctime;
  std::optional<uint64_t> ino;
};

enum class SumsLine { Entry, Ignored, Malformed };

// The algorithm that a sums file's name names in one of its words, as "MD5SUMS", "SUMS.md5",
// "md5sum.txt", "a.xxh128" or "sums.xxh3" do (any case; a word may end in "sum" or "sums"); None
// for no name (standard input), a name that names none, or one that names two.
HashAlgo AlgoNamedBy(const wchar_t* sumsName);

// Reads sums files line by line; the folder of the last header line is kept between lines.
class SumsReader {
 public:
  // algo: the algorithm option, or None. With one, only its lines are entries (a line of
  // another algorithm is malformed) and every GNU line is taken as its (--blake2b: BLAKE2b at the
  // line's length); without, a line's own tag or label tells, and a GNU line's digit count: the
  // algorithm that sumsName names (or one of its family) when it writes that many, else 8 XXH32,
  // 16 XXH64, 40 SHA-1, 56 SHA-224, 64 SHA-256, 96 SHA-384, 128 SHA-512, and 32 MD5 or XXH3-128
  // (SumsEntry::orAlgo).
  // sumsName: the sums file's name as given, null for standard input (which has none).
  // nulLines: the lines end with NUL (--zero), so a final carriage return is the name's.
  SumsReader(HashAlgo algo, const wchar_t* sumsName, bool nulLines = false);
  // One line without its line end (a final carriage return is dropped here, unless nulLines).
  SumsLine Read(std::string line, SumsEntry* entry);
  // True once a 32-digit GNU line had neither the option nor the file's name to say what wrote
  // it, and was read as MD5 or XXH3-128.
  bool assumedMd5() const { return assumedMd5_; }

 private:
  bool ReadOwnResult(const std::string& line, SumsEntry* entry) const;
  bool ReadTagLine(std::string_view text, SumsEntry* entry) const;
  bool ReadGnuLine(std::string_view text, SumsEntry* entry);
  bool ReadSfvLine(std::string_view text, SumsEntry* entry) const;
  // Whether a line of this algorithm is the option's (any, without one).
  bool Takes(HashAlgo algo) const;
  bool ReadHeader(const std::string& line);

  // How this file's GNU lines separate digest and name: not yet seen, "hex  name" / "hex *name",
  // or the one-blank "hex name" that BSD's -r prints. As in coreutils, a file keeps the form of
  // its first such line, so a name with a leading blank cannot be read two ways.
  enum class GnuSeparator { Unknown, Standard, Reversed };

  HashAlgo algo_;
  HashAlgo named_;  // the algorithm the sums file's name names, None when none or several
  bool nulLines_;
  bool sfvFirst_;        // the file's name says SFV: its lines are read as "name CRC32" first
  std::wstring folder_;  // the last header's folder, ending in a separator
  GnuSeparator separator_ = GnuSeparator::Unknown;
  bool assumedMd5_ = false;
};

}  // namespace zyvrel
