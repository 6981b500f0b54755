// --update=SUMS: a manifest brought up to date for the names of a run. The run walks and hashes
// as any run does; what it prints goes into a new version of the manifest instead, which
// replaces the old one atomically at the end (platform/replace.h), also when the run is
// interrupted (it then keeps the entries it did not reach as they were).
//
// In a JSON manifest a file whose size, mtime, ctime and inode are those listed keeps its
// digests and is not read (KnownDigests); GNU and BSD lines carry no stamp, so every file is
// hashed. The new manifest lists the files the walk found, in the walk's order: a listed file
// that a walk without failures did not find is dropped; a file that failed keeps its old line.
//
// Memory: per listed entry its line, the full path as its key, its digests and stamp, and the
// map's node, and a share of the block of lines being read: about 320 bytes plus the line's and
// the path's lengths (624 bytes measured for lines of 256 bytes and paths of 44 characters,
// bench/update.py).
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cmdline.h"
#include "app/printer.h"
#include "app/sums.h"
#include "engine/known.h"
#include "platform/file.h"

namespace zyvrel {

class ManifestUpdate final : public KnownDigests {
 public:
  explicit ManifestUpdate(const wchar_t* manifest);
  ~ManifestUpdate() override;
  ManifestUpdate(const ManifestUpdate&) = delete;
  ManifestUpdate& operator=(const ManifestUpdate&) = delete;

  // Reads the manifest (one that does not exist is a new one, in the --format given, JSON
  // unless GNU or BSD is asked for) and creates the temporary file the new version goes to.
  // False when the update cannot be made; its one line is said, and nothing has changed.
  bool Begin(const CmdOptions& options);
  // The form and the digests of the new version: the manifest's own, or for a new one the
  // run's options'.
  OutputFormat format() const { return format_; }
  const std::vector<HashAlgo>& algos() const { return algos_; }
  // True when the manifest's stamps may be trusted (JSON).
  bool trustsStamps() const { return format_ == OutputFormat::Json; }
  // The printer's lines, in the walk's order (ResultPrinter::LineOut).
  void Line(const WalkFile& file, const std::string* line);
  // Ends the update: the entries not reached are kept when interrupted or when files failed
  // (the walk may have ended early, or left a folder unread), else dropped; the new
  // version is made durable and renamed over the old one. Returns the exit code (0, or 1 when
  // files failed or the manifest could not be written, which then stays as it was).
  int Finish(bool interrupted, bool filesFailed);

  KnownFile Find(const wchar_t* path, const platform::FileStamp& now,
                 std::span<const HashAlgo> algos, uint8_t* out) const override;
  bool Skipped(const wchar_t* path) const override;

 private:
  struct Entry {
    std::string line;    // as the manifest has it, without its line end
    std::string packed;  // each digest: its algorithm's id, then its bytes
    uint64_t size = 0;
    uint64_t ino = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
    bool stamped = false;  // the line gave all four
    bool reached = false;  // the walk found the file (its new line is written)
  };

  // A manifest line, and what it says.
  struct Parsed {
    uint64_t number = 0;  // its line number
    Entry entry;          // its line, digests and stamp
    SumsLine kind = SumsLine::Malformed;
    bool native = false;  // a line of this program's own form
    bool json = false;
    bool ambiguous = false;  // a 32-digit GNU line: MD5's or XXH3-128's
    std::vector<HashAlgo> algos;
    std::string key;  // PathKey of its name
  };

  bool Load(const CmdOptions& options);
  static void ParseLine(SumsReader& reader, Parsed* p);
  // serial: the reader of GNU and BSD lines, whose state goes from block to block.
  void ParseLines(std::vector<Parsed>& parsed, SumsReader& serial) const;
  void Write(const std::string& text);
  bool Flush();
  void Abandon();

  std::wstring manifest_;
  std::wstring temp_;
  std::string manifestKey_;
  std::string tempKey_;
  platform::FileHandle out_ = platform::kInvalidFile;
  OutputFormat format_ = OutputFormat::Json;
  std::vector<HashAlgo> algos_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> byPath_;
  std::string pending_;  // written in blocks
  int writeErr_ = 0;
  mutable std::atomic<uint64_t> same_{0};  // files found unchanged (not read), by the workers
  uint64_t written_ = 0;                   // lines written for the files found
};

// The key of a path as the walk gives it (full, lexical): its bytes (UTF-8, lossless).
std::string PathKey(const wchar_t* name);

}  // namespace zyvrel
