// The option grammar.
#include "app/cmdline.h"

#include <cwchar>
#include <cwctype>

#include "app/selectopts.h"
#include "engine/hashjob.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

uint32_t ReadNumber(const wchar_t* p) {
  while (iswspace(static_cast<wint_t>(*p))) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  uint64_t value = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - L'0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  uint32_t v = static_cast<uint32_t>(value);
  return negative ? 0u - v : v;
}

bool ReadWholeNumber(const wchar_t* p, uint32_t* value) {
  if (*p < L'0' || *p > L'9') return false;
  uint64_t n = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - L'0');
    if (n > 0xFFFFFFFFull) return false;
  }
  if (*p != 0) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

uint32_t EffectiveIoUnit(uint32_t bytes) {
  if (bytes == 0) return 0;
  uint64_t unit = kRequestAlign;
  while (unit < bytes) unit <<= 1;
  return unit > 0x80000000ull ? 0 : static_cast<uint32_t>(unit);
}

namespace {

bool Prefix(const wchar_t* word, const wchar_t* start, size_t n) {
  return wcsncmp(word, start, n) == 0;
}

constexpr const wchar_t* kUnknown = L"unknown option";
constexpr const wchar_t* kBadUnit = L"the read unit is a number of KiB from 1 to 2097152";

// "md5,sha256,xxh3": algorithm option words, each once, in the order their digests are printed.
bool ReadAlgoList(const wchar_t* list, CmdOptions* o) {
  std::vector<HashAlgo> algos;
  for (const wchar_t* p = list;;) {
    const wchar_t* end = wcschr(p, L',');
    const size_t len = end ? static_cast<size_t>(end - p) : wcslen(p);
    const AlgoRow* found = nullptr;
    for (const AlgoRow& row : AlgoRows()) {
      if (wcslen(row.option) == len && wcsncmp(p, row.option, len) == 0) found = &row;
    }
    if (!found) return false;
    for (HashAlgo a : algos) {
      if (a == found->algo) return false;
    }
    algos.push_back(found->algo);
    if (!end) break;
    p = end + 1;
  }
  o->algos = std::move(algos);
  o->algo = o->algos[0];
  o->algoGiven = true;
  return true;
}

// The words that came after the first ones, tried only when none of those matched, so that no
// word that already has a meaning (every word beginning "recur", "verb", "ver" or "self") is
// taken from it.
// Null when the word was taken, else what is wrong with it.
const wchar_t* ApplyNewWord(const wchar_t* w, CmdOptions* o) {
  // The words that choose the files (app/selectopts.cpp).
  if (const wchar_t* why = nullptr; ApplySelectionWord(w, &o->selection, &why)) return why;
  if (wcscmp(w, L"check") == 0) {
    o->mode = CmdMode::Check;
  } else if (wcscmp(w, L"quiet") == 0) {
    // As in coreutils, the last of --quiet, --status and --warn is the one that holds.
    o->quiet = true;
    o->status = o->warn = false;
  } else if (wcscmp(w, L"status") == 0) {
    o->status = true;
    o->quiet = o->warn = false;
  } else if (wcscmp(w, L"strict") == 0) {
    o->strict = true;
  } else if (wcscmp(w, L"ignore_missing") == 0 || wcscmp(w, L"ignore-missing") == 0) {
    o->ignoreMissing = true;  // also as coreutils spells it
  } else if (wcscmp(w, L"warn") == 0) {
    o->warn = true;
    o->quiet = o->status = false;
  } else if (wcscmp(w, L"format=gnu") == 0) {
    o->format = OutputFormat::Gnu;
  } else if (wcscmp(w, L"format=bsd") == 0) {
    o->format = OutputFormat::Bsd;
  } else if (wcscmp(w, L"format=zyvrel") == 0) {
    o->format = OutputFormat::Zyvrel;
  } else if (wcscmp(w, L"format=json") == 0) {
    o->format = OutputFormat::Json;
  } else if (wcsncmp(w, L"jobs=", 5) == 0) {
    if (!ReadWholeNumber(w + 5, &o->jobs) || o->jobs == 0 || o->jobs > kMaxJobs) {
      return L"the number of files at once is 1 to 256, in digits";
    }
  } else if (wcscmp(w, L"help") == 0) {
    o->action = CmdAction::Help;
  } else if (wcsncmp(w, L"algos=", 6) == 0) {
    if (!ReadAlgoList(w + 6, o)) {
      return L"a list of algorithm option words (md5,sha256,...; see --help) is needed, each at "
             L"most once";
    }
  } else if (wcscmp(w, L"no_progress") == 0) {
    o->noProgress = true;
  } else if (wcscmp(w, L"stdin") == 0) {
    o->stdIn = true;
  } else if (wcsncmp(w, L"files_from=", 11) == 0) {
    o->filesFrom = w + 11;
    if (*o->filesFrom == 0) return L"a file name is needed ('-': standard input)";
  } else if (wcscmp(w, L"null") == 0) {
    o->nullNames = true;
  } else if (wcscmp(w, L"zero") == 0) {
    o->zero = true;
  } else if (wcsncmp(w, L"audit=", 6) == 0) {
    // The manifests an audit compares the walk with, one an option.
    if (w[6] == 0) return L"a manifest's name is needed ('-': standard input)";
    o->audits.push_back(w + 6);
    o->mode = CmdMode::Audit;
  } else if (wcsncmp(w, L"update=", 7) == 0) {
    o->update = w + 7;
    if (*o->update == 0) return L"the manifest's file name is needed";
  } else {
    return kUnknown;
  }
  return nullptr;
}

// Applies one option word; null when it was taken, else what is wrong with it (a word that
// matches nothing, a bad number).
const wchar_t* ApplyWord(const wchar_t* w, CmdOptions* o) {
  if (wcscmp(w, L"non_stop") == 0) {
    o->stopOnError = 0;
  } else if (Prefix(w, L"recur", 5)) {
    o->recursive = 1;
  } else if (wcscmp(w, L"use_cache") == 0) {
    o->flags |= kFlagUseCache;
  } else if (Prefix(w, L"verb", 4)) {
    o->verbose = 1;
  } else if (Prefix(w, L"ver", 3)) {
    o->action = CmdAction::Version;
  } else if (Prefix(w, L"self", 4)) {
    o->action = CmdAction::Self;
  } else if (Prefix(w, L"io_unit=", 8)) {
    // In 64 bits: a unit whose byte count does not fit 32 bits is refused, never wrapped.
    const uint64_t bytes = uint64_t{ReadNumber(w + 8)} * 1024u;
    if (bytes == 0 || bytes > 0xFFFFFFFFull) return kBadUnit;
    o->unit = static_cast<uint32_t>(bytes);
  } else if (Prefix(w, L"ovl=", 4)) {
    o->count = ReadNumber(w + 4);
    if (o->count == 0) return L"the reads in flight are a number from 1 on";
  } else {
    for (const AlgoRow& row : AlgoRows()) {
      if (wcscmp(w, row.option) == 0) {
        o->algo = row.algo;
        o->algos.clear();
        o->algoGiven = true;
        return nullptr;
      }
    }
    return ApplyNewWord(w, o);
  }
  return nullptr;
}

CmdOptions& Refuse(CmdOptions& o, const wchar_t* arg, const wchar_t* why) {
  o.action = CmdAction::Usage;
  o.usageArg = arg;
  o.usageWhy = why;
  return o;
}

bool Is(const wchar_t* arg, const wchar_t* word) {
  return arg && wcscmp(arg + 2, word) == 0;
}

}  // namespace

CmdOptions ParseCommandLine(int argc, const wchar_t* const* argv) {
  CmdOptions o;
  // Where '/' separates paths, an argument starting with it is an absolute path unless it is
  // written "/-word"; elsewhere '/' always starts an option.
  const bool slashPaths = platform::kPathSep == L'/';
  // The arguments as typed that set the options which other options rule out.
  const wchar_t* stdInArg = nullptr;
  const wchar_t* filesFromArg = nullptr;
  const wchar_t* nullArg = nullptr;
  const wchar_t* checkOnlyArg = nullptr;  // --quiet, --status, --strict, --ignore_missing, --warn
  const wchar_t* formatArg = nullptr;
  const wchar_t* algosArg = nullptr;
  const wchar_t* ioUnitArg = nullptr;
  const wchar_t* walkOnlyArg = nullptr;    // --max_depth=, --one_file_system, --no_follow, --sorted
  const wchar_t* checkArg = nullptr;       // --check, which --audit= rules out
  const wchar_t* checkOnlyOnly = nullptr;  // --strict, --ignore_missing, --warn: no audit's
  const wchar_t* updateArg = nullptr;
  const wchar_t* zeroArg = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const wchar_t* a = argv[i];
    if (a[0] != L'-' && a[0] != L'/') break;
    // A lone "-" is standard input: the first name, or the check's first sums file.
    if (a[0] == L'-' && a[1] == 0) break;
    if (a[0] == L'/' && slashPaths && a[1] != L'-') break;
    if (wcscmp(a, L"--") == 0) {
      ++i;
      break;
    }
    if (a[1] != L'-') return Refuse(o, a, L"unknown option (options are written --word)");
    if (const wchar_t* why = ApplyWord(a + 2, &o)) return Refuse(o, a, why);
    if (o.action != CmdAction::Run) return o;
    const wchar_t* w = a + 2;
    if (Is(a, L"stdin")) stdInArg = a;
    if (wcsncmp(w, L"files_from=", 11) == 0) filesFromArg = a;
    if (Is(a, L"null")) nullArg = a;
    if (Is(a, L"quiet") || Is(a, L"status") || Is(a, L"strict") || Is(a, L"warn") ||
        Is(a, L"ignore_missing") || Is(a, L"ignore-missing")) {
      checkOnlyArg = a;
    }
    if (wcsncmp(w, L"format=", 7) == 0) formatArg = a;
    if (wcsncmp(w, L"algos=", 6) == 0) algosArg = a;
    if (Prefix(w, L"io_unit=", 8)) ioUnitArg = a;
    if (IsWalkOnlyWord(w)) walkOnlyArg = a;
    if (Is(a, L"check")) checkArg = a;
    if (Is(a, L"strict") || Is(a, L"warn") || Is(a, L"ignore_missing") ||
        Is(a, L"ignore-missing")) {
      checkOnlyOnly = a;
    }
    if (wcsncmp(w, L"update=", 7) == 0) updateArg = a;
    if (Is(a, L"zero")) zeroArg = a;
  }
  o.firstFile = i;
  // Standard input and a list may stand in for the names; standard input is read once.
  const bool listFromStdIn = o.filesFrom && wcscmp(o.filesFrom, L"-") == 0;
  const bool check = o.mode == CmdMode::Check;
  // Standard input is read once: one "-", and none beside --stdin or --files_from=-.
  if (!check) {
    const wchar_t* firstDash = nullptr;
    for (int k = i; k < argc; ++k) {
      if (wcscmp(argv[k], L"-") != 0) continue;
      if (firstDash || stdInArg || listFromStdIn) {
        return Refuse(o, argv[k], L"standard input is read only once: name it once");
      }
      firstDash = argv[k];
    }
  }
  // A check without sums files reads them from standard input, as the peers' -c does.
  if (i >= argc && !o.stdIn && !o.filesFrom && !check) {
    return Refuse(o, nullptr, L"no file or folder to hash");
  }
  if (o.stdIn && listFromStdIn) {
    return Refuse(o, stdInArg, L"standard input is the list of names (--files_from=-)");
  }
  if (o.nullNames && !o.filesFrom) return Refuse(o, nullArg, L"only with --files_from=");
  if (check && o.stdIn) return Refuse(o, stdInArg, L"not with --check");
  if (check && o.filesFrom) return Refuse(o, filesFromArg, L"not with --check");
  // An audit walks its arguments as a hash run does and prints lines of its own; --quiet and
  // --status are its too, and a manifest read from standard input is its one reading of it.
  if (!o.audits.empty()) {
    if (checkArg) return Refuse(o, checkArg, L"not with --audit=");
    if (checkOnlyOnly) return Refuse(o, checkOnlyOnly, L"only with --check");
    if (o.format == OutputFormat::Gnu || o.format == OutputFormat::Bsd) {
      return Refuse(o, formatArg, L"not with --audit= (its lines are its own, or --format=json)");
    }
    if (!o.algos.empty()) return Refuse(o, algosArg, L"not with --audit=");
    int fromStdIn = 0;
    for (const wchar_t* sums : o.audits) fromStdIn += wcscmp(sums, L"-") == 0;
    for (int k = i; k < argc; ++k) fromStdIn += wcscmp(argv[k], L"-") == 0;
    if (fromStdIn + (o.stdIn ? 1 : 0) + (listFromStdIn ? 1 : 0) > 1) {
      return Refuse(o, nullptr, L"standard input is read only once: name it once");
    }
    checkOnlyArg = nullptr;
  }
  // The check's output options mean nothing to a hashing run, and the formats nothing to a check.
  if (checkOnlyArg && !check) return Refuse(o, checkOnlyArg, L"only with --check");
  if (o.format != OutputFormat::Zyvrel && check) return Refuse(o, formatArg, L"not with --check");
  // A check takes each line's own algorithm.
  if (!o.algos.empty() && check) return Refuse(o, algosArg, L"not with --check");
  // A check walks no folder: only the patterns and the shard choose its lines.
  if (walkOnlyArg && check) return Refuse(o, walkOnlyArg, L"not with --check");
  // JSON Lines end with LF, their names escaped inside; an update writes its manifest, from the
  // files' stamps, which standard input has none of.
  if (o.zero && o.format == OutputFormat::Json)
    return Refuse(o, zeroArg, L"not with --format=json");
  if (o.update) {
    if (!o.audits.empty()) return Refuse(o, updateArg, L"not with --audit=");
    if (check) return Refuse(o, updateArg, L"not with --check");
    if (o.zero) return Refuse(o, zeroArg, L"not with --update");
    if (o.stdIn) return Refuse(o, stdInArg, L"not with --update");
    for (int k = i; k < argc; ++k) {
      if (wcscmp(argv[k], L"-") == 0) return Refuse(o, argv[k], L"not with --update");
    }
  }
  if (o.unit && !(o.unit = EffectiveIoUnit(o.unit))) {
    return Refuse(o, ioUnitArg, kBadUnit);
  }
  return o;
}

int PrintUsageError(const CmdOptions& options) {
  if (options.usageArg) {
    // A word that must be quoted to be shown is shown in its $'...' form alone.
    const wchar_t* quote = NeedsQuoting(options.usageArg) ? L"" : L"'";
    ErrMsg(L"zyvrel: %ls%ls%ls: %ls\n", quote, ShownText(options.usageArg).get(), quote,
           options.usageWhy);
  } else if (options.usageWhy) {
    ErrMsg(L"zyvrel: %ls\n", options.usageWhy);
  }
  return PrintUsage();
}

int PrintUsage() {
  ErrMsg(
      L"  Usage: Zyvrel [options] file1(or dir1) [,file2...]\n"
      L"       [--(xxh|xxh3|md5|sha1|sha256|sha512)]\n"
      L"       [--recur(sive)]\n"
      L"       [--non_stop]\n"
      L"       [--use_cache]\n"
      L"       [--ver(sion)]\n");
  return -1;
}

int PrintHelp() {
  OutMsg(
      L"  Usage: Zyvrel [options] file1(or dir1) [,file2...]\n"
      L"         Zyvrel --check [options] sums1 [,sums2...]\n"
      L"         Zyvrel --audit=SUMS [options] file1(or dir1) [,file2...]\n"
      L"\n"
      L"  --xxh3 (default) | --xxh | --md5 | --sha1 | --sha256 | --sha512 | --blake3\n"
      L"                     the digest: XXH3 128-bit, XXH64, MD5, SHA-1, SHA-256, SHA-512, "
      L"BLAKE3\n"
      L"  --sha224 | --sha384 | --sha3_256 | --sha3_512 | --blake2b | --blake2s | --sm3\n"
      L"                     SHA-224, SHA-384, SHA3-256, SHA3-512, BLAKE2b-512, BLAKE2s-256, SM3\n"
      L"  --blake2b_160 | --blake2b_224 | --blake2b_256 | --blake2b_384\n"
      L"                     BLAKE2b at that many bits, as b2sum -l writes it (any multiple of\n"
      L"                     8 below 512: --blake2b_8 to --blake2b_504)\n"
      L"  --crc32 | --xxh32 | --xxh3_64\n"
      L"                     CRC-32 (as SFV files hold it), XXH32, XXH3 64-bit (xxhsum -H3)\n"
      L"  --algos=LIST       several digests in one pass, a line each in the order of LIST\n"
      L"                     (option words without --: md5,sha256,xxh3; --format=bsd names each)\n"
      L"  --recur(sive)      walk subdirectories too\n"
      L"  --non_stop         go on after a failing file or argument\n"
      L"  --use_cache        read through the page cache\n"
      L"  --verb(ose)        show the read unit and the reads in flight per file\n"
      L"  --no_progress      no progress line on a terminal's standard error\n"
      L"  --io_unit=K        read unit of K KiB (default 1024)\n"
      L"  --ovl=N            at most N reads in flight (default 8)\n"
      L"  --jobs=N           hash N files at once (default: four per core, at most 32)\n"
      L"  --format=gnu       \"hex  name\" lines, as sha256sum and xxhsum print and check them\n"
      L"  --format=bsd       \"TAG (name) = hex\" lines, as their --tag prints them\n"
      L"  --format=json      JSON Lines: an object a file (name, size, mtime, ctime, ino, algo,\n"
      L"                     digest; \"digests\" with --algos; \"error\"), the total on stderr\n"
      L"  --stdin            hash standard input first, named \"-\" (--check: \"-\" lines read "
      L"it)\n"
      L"  --files_from=F     hash the names listed in F (\"-\": standard input), one a line, each\n"
      L"                     taken as it is, after the names on the command line\n"
      L"  --null             with --files_from: the names end with NUL instead of a line feed\n"
      L"  --zero             end each output line with NUL instead (names unescaped)\n"
      L"  --include=GLOB     only the files a pattern matches (may repeat): without '/' a name\n"
      L"                     at any depth (*.txt), else the path below the argument (a/*,\n"
      L"                     **/b/*); NAME/ takes the files inside the folders it matches\n"
      L"  --exclude=GLOB     leave out the files and folders a pattern matches (may repeat);\n"
      L"                     NAME/ only folders\n"
      L"  --max_depth=N      enter at most N folders deep (0: the argument's own files)\n"
      L"  --one_file_system  enter no folder on another file system\n"
      L"  --no_follow        neither hash nor enter the symbolic links met in a walk\n"
      L"  --sorted           each folder's files, then its folders, in byte order of names\n"
      L"  --shard=K/N        only the files whose name hashes to K of N (XXH64, seed 0, of the\n"
      L"                     path below the argument, mod N; --check: of each line's name)\n"
      L"  --check            verify the files listed in sums files (none: standard input):\n"
      L"                     this program's output, GNU, BSD, OpenSSL, rhash or SFV lines; with\n"
      L"                     an algorithm option only that algorithm's lines\n"
      L"  --quiet            with --check: print only the failures (--audit=: the\n"
      L"                     differences, no summary)\n"
      L"  --status           with --check or --audit=: print nothing, the exit code tells\n"
      L"  --strict           with --check: an improperly formatted line fails the check\n"
      L"  --warn             with --check: a line for each improperly formatted line\n"
      L"  --ignore_missing   with --check: pass over listed files that are not there\n"
      L"  --update=SUMS      bring the manifest SUMS up to date for the names given: in JSON a\n"
      L"                     file whose size, times and inode are as listed keeps its digest\n"
      L"                     unread; new and changed files are hashed, missing ones dropped\n"
      L"  --audit=SUMS       compare the files found with the manifest SUMS (again for more):\n"
      L"                     each is matched, changed, new, missing, moved or failed; --verb\n"
      L"                     shows the matched ones; the six counts on standard error; with\n"
      L"                     --format=json an object a file with its \"status\"\n"
      L"  --ver(sion)        the version;  --self  the build's information;  --help  this text\n"
      L"  --                 end of options\n"
      L"\n"
      L"  Exit codes: 0 all hashed (or checked OK, or audited all matched) and printed; 1 a\n"
      L"  file, argument or check failed, an audit found a difference, or the results could\n"
      L"  not be written; 255 a usage error.\n");
  return 0;
}

}  // namespace zyvrel
