// The printers: walk events into output lines. The default form is the program's own (a header
// per folder, "  label <hex>: name" lines, messages where they happen); the interchange forms
// are the lines that the reference tools' check modes read (GNU "hex  name", BSD
// "TAG (name) = hex"), with every message on standard error instead.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/events.h"

namespace zyvrel {

enum class OutputFormat { Zyvrel, Gnu, Bsd, Json };

class ResultPrinter final : public WalkSink {
 public:
  explicit ResultPrinter(OutputFormat format) : format_(format) {}

  // The argument walked next, for the interchange forms' names: each name is `typed` (the
  // argument's folder part as the user typed it) followed by the file's path from rootIndex on.
  void Argument(const wchar_t* typed, int rootIndex) override;

  // The JSON form's object holds this many digests of each file (--algos), and its facts from
  // the file's stamp.
  void SetDigestsPerFile(size_t n) { digestsPerFile_ = n ? n : 1; }
  // Where the interchange and JSON forms' lines go instead of standard output: each file's
  // line, or null for a file that failed (its message still goes to standard error).
  using LineOut = std::function<void(const WalkFile& file, const std::string* line)>;
  void SetLineOut(LineOut out) { lineOut_ = std::move(out); }
  // From now on the run stops once an end signal is caught (platform/endsignal.h).
  void StopOnEndSignal() { endOnSignal_ = true; }

  void Folder(const wchar_t* path, int dispIndex) override;
  void Stamp(const WalkFile& file, const platform::FileStamp& stamp) override;
  void Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest, uint64_t size) override;
  // In the interchange forms a file that failed with a system error is one line on standard
  // error, "zyvrel: name: reason", named as its result line would be.
  void FileFailed(const WalkFile& file, const wchar_t* line, int err) override;
  // Also the lines of the run itself (an argument that failed): where messages go in this form.
  void Note(const wchar_t* line, bool failure) override;
  bool Stopped() const override;

  // True once any file, folder or argument has failed.
  bool failed() const { return failed_; }

 private:
  // A file's name in the interchange forms: the argument as typed and the path below it.
  std::wstring PrintedName(const WalkFile& file) const;
  void Put(const WalkFile& file, const std::string& line);
  void JsonDigest(const WalkFile& file, HashAlgo algo, const uint8_t* digest, uint64_t size);

  OutputFormat format_;
  std::wstring typed_;
  int rootIndex_ = 0;
  std::wstring lastFolder_;
  bool haveFolder_ = false;
  bool failed_ = false;
  LineOut lineOut_;
  bool endOnSignal_ = false;
  // The JSON form's file so far: its stamp and the digests it has had.
  size_t digestsPerFile_ = 1;
  bool stamped_ = false;
  platform::FileStamp stamp_;
  std::vector<std::pair<HashAlgo, std::vector<uint8_t>>> pending_;
};

// A name in GNU form: a backslash, line feed or carriage return is written \\, \n, \r, and
// *escaped tells that the line must then begin with a backslash. Where the backslash is the
// folder separator (Windows) it is written as it is, as the name was typed.
std::string GnuEscapedName(const std::string& name, bool* escaped);

}  // namespace zyvrel
