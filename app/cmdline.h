// The command line: option grammar, numbers read like wcstoul, and the usage text.
#pragma once

#include <cstdint>
#include <vector>

#include "app/printer.h"
#include "engine/digest.h"
#include "engine/select.h"

namespace zyvrel {

// The most files hashed at once: each worker holds ovl x io_unit bytes of buffer.
constexpr uint32_t kMaxJobs = 256;

enum class CmdAction {
  Run,      // hash the file arguments from firstFile on
  Usage,    // print the usage text, exit -1
  Version,  // --ver...: print the version, exit 0
  Self,     // --self...: print the self information, exit 0
  Help,     // --help: print the usage text on standard output, exit 0
};

// What the file arguments are: files and folders to hash, or sums files to check.
enum class CmdMode { Hash, Check, Audit };

struct CmdOptions {
  CmdAction action = CmdAction::Run;
  HashAlgo algo = HashAlgo::Xxh3;
  uint32_t flags = 0;
  uint32_t unit = 0;   // bytes; 0 = not given
  uint32_t count = 0;  // 0 = not given
  int firstFile = 0;   // index of the first file argument (argc: none, a check's standard input)
  uint8_t stopOnError = 1;
  uint8_t recursive = 0;
  uint8_t verbose = 0;
  bool algoGiven = false;  // an algorithm option was given (the check mode's plain lines)
  CmdMode mode = CmdMode::Hash;
  OutputFormat format = OutputFormat::Zyvrel;
  bool quiet = false;           // --quiet: the check prints only its failures
  bool status = false;          // --status: the check prints nothing, the exit code tells
  bool strict = false;          // --strict: an improperly formatted line fails the check
  bool ignoreMissing = false;   // --ignore_missing: the check passes over listed files not there
  bool warn = false;            // --warn: the check warns of each improperly formatted line
  uint32_t jobs = 0;            // --jobs=N: files hashed at once; 0 = not given
  std::vector<HashAlgo> algos;  // --algos=a,b,...: several digests in one pass, in this order
  bool noProgress = false;      // --no_progress: no progress line on a terminal
  bool stdIn = false;           // --stdin: hash standard input first, named "-"
  const wchar_t* filesFrom = nullptr;  // --files_from=F: F ("-": standard input) lists names
  bool nullNames = false;              // --null: the list's names end with NUL, not LF
  bool zero = false;                   // --zero: output lines end with NUL
  // --include=, --exclude=, --max_depth=, --one_file_system, --no_follow, --sorted, --shard=:
  // which files are taken, and the walk's order.
  Selection selection;
  std::vector<const wchar_t*> audits;  // --audit=SUMS, each: the manifests the walk is audited by
  const wchar_t* update = nullptr;     // --update=SUMS: bring the manifest SUMS up to date
  // A usage error's argument as typed (null when none is to blame, as when no file is named)
  // and what is wrong with it.
  const wchar_t* usageArg = nullptr;
  const wchar_t* usageWhy = nullptr;
};

// Reads the options of argv[1..argc-1] in order (argv[0] is the program). Later options replace
// earlier ones; --ver and --self end the reading where they stand.
CmdOptions ParseCommandLine(int argc, const wchar_t* const* argv);

// An unsigned decimal number read like wcstoul on a 32-bit system: leading blanks and a sign
// accepted, stops at the first non-digit, a value beyond 32 bits gives 4294967295.
uint32_t ReadNumber(const wchar_t* text);

// A whole unsigned decimal number: digits only, nothing after them, at most 32 bits. False for
// anything else ("4x", "", "+4", " 4").
bool ReadWholeNumber(const wchar_t* text, uint32_t* value);

// The read unit actually used for a unit of `bytes`: a power of two of at least 32 KiB (other
// values are rounded up), so that every 32 KiB-rounded request stays inside its slot's window.
// 0 when no such unit fits 32 bits.
uint32_t EffectiveIoUnit(uint32_t bytes);

// Writes the six-line usage text to standard error; returns -1.
int PrintUsage();
// A usage error: one line that names the argument to blame and what is wrong with it
// ("zyvrel: '--jobs=0': the number of files at once is 1 to 256, in digits"), then the usage
// text, on standard error; returns -1.
int PrintUsageError(const CmdOptions& options);
// Writes the usage text and every option to standard output; returns 0.
int PrintHelp();

}  // namespace zyvrel
