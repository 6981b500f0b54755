// Wildcard matching of names, the same on every system.
#include "platform/dir.h"

namespace zyvrel::platform {

bool MatchPattern(const wchar_t* p, const wchar_t* n) {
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

}  // namespace zyvrel::platform
