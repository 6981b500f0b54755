// Sums files, read line by line. Each line's form is found on its own: this program's output
// (folder headers and "  label <hex>: name" lines), GNU lines ("hex  name", "hex *name",
// backslash-escaped names) and tag lines ("SHA256 (name) = hex", rhash's padded tags, OpenSSL's
// "SHA2-256(name)= hex").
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
  std::string bytes;    // a GNU or tag line's name as its bytes, unescaped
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
  // another algorithm is malformed) and every GNU line is taken as its; without, a line's own tag
  // or label tells, and a GNU line's digit count: 16 XXH64, 40 SHA-1, 64 SHA-256, 128 SHA-512,
  // and 32 the algorithm that sumsName names, else MD5 or XXH3-128 (SumsEntry::orAlgo).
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
  bool ReadHeader(const std::string& line);

  // How this file's GNU lines separate digest and name: not yet seen, "hex  name" / "hex *name",
  // or the one-blank "hex name" that BSD's -r prints. As in coreutils, a file keeps the form of
  // its first such line, so a name with a leading blank cannot be read two ways.
  enum class GnuSeparator { Unknown, Standard, Reversed };

  HashAlgo algo_;
  HashAlgo named_;  // the algorithm the sums file's name names, None when none or several
  bool nulLines_;
  std::wstring folder_;  // the last header's folder, ending in a separator
  GnuSeparator separator_ = GnuSeparator::Unknown;
  bool assumedMd5_ = false;
};

}  // namespace zyvrel
