// The option grammar.
#include "app/cmdline.h"

#include <cwchar>
#include <cwctype>

#include "support/console.h"
#include "engine/hashjob.h"
#include "platform/text.h"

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

// Applies one option word; false for a word that matches nothing or a bad number.
bool ApplyWord(const wchar_t* w, CmdOptions* o) {
  struct Algo {
    const wchar_t* word;
    HashAlgo algo;
  };
  static const Algo kAlgos[] = {{L"xxh", HashAlgo::Xxh64},     {L"xxh3", HashAlgo::Xxh3},
                                {L"md5", HashAlgo::Md5},       {L"sha1", HashAlgo::Sha1},
                                {L"sha256", HashAlgo::Sha256}, {L"sha512", HashAlgo::Sha512}};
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
    o->unit = ReadNumber(w + 8) * 1024u;
    if (o->unit == 0) return false;
  } else if (Prefix(w, L"ovl=", 4)) {
    o->count = ReadNumber(w + 4);
    if (o->count == 0) return false;
  } else {
    for (const Algo& a : kAlgos) {
      if (wcscmp(w, a.word) == 0) {
        o->algo = a.algo;
        return true;
      }
    }
    return false;
  }
  return true;
}

}  // namespace

CmdOptions ParseCommandLine(int argc, const wchar_t* const* argv) {
  CmdOptions o;
  // Where '/' separates paths, an argument starting with it is an absolute path unless it is
  // written "/-word"; elsewhere '/' always starts an option.
  const bool slashPaths = platform::kPathSep == L'/';
  int i = 1;
  for (; i < argc; ++i) {
    const wchar_t* a = argv[i];
    if (a[0] != L'-' && a[0] != L'/') break;
    if (a[0] == L'/' && slashPaths && a[1] != L'-') break;
    if (wcscmp(a, L"--") == 0) {
      ++i;
      break;
    }
    if (a[1] != L'-' || !ApplyWord(a + 2, &o)) {
      o.action = CmdAction::Usage;
      return o;
    }
    if (o.action != CmdAction::Run) return o;
  }
  o.firstFile = i;
  if (i >= argc) o.action = CmdAction::Usage;
  if (o.unit && !(o.unit = EffectiveIoUnit(o.unit))) o.action = CmdAction::Usage;
  return o;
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

}  // namespace zyvrel
