// The wildcard matcher against a plain dynamic-programming matcher: '*' any run (also empty),
// '?' exactly one character, everything else itself.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/dir.h"

using namespace zyvrel;

namespace {

bool Reference(const std::wstring& p, const std::wstring& n) {
  // at[j]: the pattern's first i characters match the name's first j.
  std::vector<char> at(n.size() + 1, 0);
  at[0] = 1;
  for (wchar_t c : p) {
    std::vector<char> next(n.size() + 1, 0);
    for (size_t j = 0; j <= n.size(); ++j) {
      if (c == L'*') {
        next[j] = at[j] || (j > 0 && next[j - 1]);
      } else if (j > 0) {
        next[j] = at[j - 1] && (c == L'?' || c == n[j - 1]);
      }
    }
    at.swap(next);
  }
  return at[n.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::Split(data, size);
  if (parts.size() < 2) parts.emplace_back();
  const std::wstring pattern = fuzz::Wide(parts[0].substr(0, 200));
  const std::wstring name = fuzz::Wide(parts[1].substr(0, 200));
  FUZZ_REQUIRE(platform::MatchPattern(pattern.c_str(), name.c_str()) == Reference(pattern, name));
  return 0;
}
