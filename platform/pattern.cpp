// Wildcard matching of names, under the POSIX or the Windows rules.
#include <cwchar>
#include <string>

#include "platform/dir.h"

namespace zyvrel::platform {

namespace {

bool MatchPlain(const wchar_t* p, const wchar_t* n) {
  // Greedy match with one backtrack point: the last '*' seen.
  const wchar_t* starP = nullptr;
  const wchar_t* starN = nullptr;
  while (*n) {
    if (*p == L'*') {
      starP = ++p;
      starN = n;
    } else if (*p && (*p == L'?' || *p == *n)) {
      ++p;
      ++n;
    } else if (starP) {
      p = starP;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (*p == L'*') ++p;
  return *p == 0;
}

}  // namespace

bool MatchPattern(const wchar_t* p, const wchar_t* n, WildcardRules rules) {
  if (MatchPlain(p, n)) return true;
  if (rules != WildcardRules::Windows) return false;
  // The final ".*" may match the end of the name: "*.*" any name, "a.*" also "a".
  const size_t len = wcslen(p);
  if (len < 2 || p[len - 2] != L'.' || p[len - 1] != L'*') return false;
  return MatchPlain(std::wstring(p, len - 2).c_str(), n);
}

}  // namespace zyvrel::platform
