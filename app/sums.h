// Sums files, read line by line. Each line's form is found on its own: this program's output
// (folder headers and "  label <hex>: name" lines), GNU lines ("hex  name", "hex *name",
// backslash-escaped names) and BSD tag lines ("SHA256 (name) = hex").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/digest.h"

namespace zyvrel {

// One line of a sums file, read.
struct SumsEntry {
  HashAlgo algo = HashAlgo::None;
  std::vector<uint8_t> digest;
  std::wstring name;  // as the line gives it, joined with the folder header above it
  bool native = false;  // a result line of this program's own form (not a GNU or BSD line)
};

enum class SumsLine { Entry, Ignored, Malformed };

// Reads sums files line by line; the folder of the last header line is kept between lines.
class SumsReader {
 public:
  // algo: the algorithm for plain GNU lines, or None to take it from the digest's length.
  // nulLines: the lines end with NUL (--zero), so a final carriage return is the name's.
  explicit SumsReader(HashAlgo algo, bool nulLines = false) : algo_(algo), nulLines_(nulLines) {}
  // One line without its line end (a final carriage return is dropped here, unless nulLines).
  SumsLine Read(std::string line, SumsEntry* entry);
  // True once a 32-digit plain line was taken as MD5 with no algorithm given.
  bool assumedMd5() const { return assumedMd5_; }

 private:
  bool ReadOwnResult(const std::string& line, SumsEntry* entry) const;
  bool ReadTagLine(const std::string& line, SumsEntry* entry) const;
  bool ReadGnuLine(const std::string& line, SumsEntry* entry);
  bool ReadHeader(const std::string& line);

  // How this file's GNU lines separate digest and name: not yet seen, "hex  name" / "hex *name",
  // or the one-blank "hex name" that BSD's -r prints. As in coreutils, a file keeps the form of
  // its first such line, so a name with a leading blank cannot be read two ways.
  enum class GnuSeparator { Unknown, Standard, Reversed };

  HashAlgo algo_;
  bool nulLines_;
  std::wstring folder_;  // the last header's folder, ending in a separator
  GnuSeparator separator_ = GnuSeparator::Unknown;
  bool assumedMd5_ = false;
};

}  // namespace zyvrel
