// The command-line words that choose the files.
#include "app/selectopts.h"

#include <cwchar>

#include "app/cmdline.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// "K/N": two whole decimal numbers, K below N.
bool ReadShard(const wchar_t* text, uint32_t* k, uint32_t* n) {
  const wchar_t* slash = wcschr(text, L'/');
  if (!slash) return false;
  const std::wstring first(text, slash);
  // Both reads must succeed before the range test looks at the numbers. K counts from 0, so "3/4"
  // is the last of four shards and "4/4" is refused.
  return ReadWholeNumber(first.c_str(), k) && ReadWholeNumber(slash + 1, n) && *n >= 1 && *k < *n;
}

// Parses into a local, so a refused pattern leaves the list as it was; accepted ones keep the
// order given.
bool AddGlob(const wchar_t* text, std::vector<Glob>* globs) {
  Glob g;
  if (!ParseGlob(WtoU8String(text), &g)) return false;
  globs->push_back(std::move(g));
  return true;
}

}  // namespace

bool ApplySelectionWord(const wchar_t* w, Selection* s, const wchar_t** why) {
  *why = nullptr;
  // The compared length takes in the '=', so w + 8 is where the value starts.
  if (wcsncmp(w, L"include=", 8) == 0) {
    if (!AddGlob(w + 8, &s->includes)) *why = L"a pattern is needed";
  } else if (wcsncmp(w, L"exclude=", 8) == 0) {
    if (!AddGlob(w + 8, &s->excludes)) *why = L"a pattern is needed";
  } else if (wcsncmp(w, L"max_depth=", 10) == 0) {
    uint32_t depth = 0;
    if (!ReadWholeNumber(w + 10, &depth)) {
      *why = L"the depth is a number of folders from 0 on, in digits";
    } else {
      // A repeated word overwrites the depth, while repeated globs add up.
      s->maxDepth = depth;
    }
  } else if (wcscmp(w, L"one_file_system") == 0) {
    s->oneFileSystem = true;
  } else if (wcscmp(w, L"no_follow") == 0) {
    s->noFollow = true;
  } else if (wcscmp(w, L"sorted") == 0) {
    s->sorted = true;
  } else if (wcsncmp(w, L"shard=", 6) == 0) {
    if (!ReadShard(w + 6, &s->shard, &s->shards)) {
      *why = L"the shard is K/N in digits, with N from 1 on and K from 0 to N-1";
    }
  } else {
    // Only an unknown word gets here; a known word with a bad value returns true with *why set.
    return false;
  }
  return true;
}

bool IsWalkOnlyWord(const wchar_t* w) {
  // The depth's value is not looked at, so "max_depth=x" counts too.
  return wcsncmp(w, L"max_depth=", 10) == 0 || wcscmp(w, L"one_file_system") == 0 ||
         wcscmp(w, L"no_follow") == 0 || wcscmp(w, L"sorted") == 0;
}

}  // namespace zyvrel
