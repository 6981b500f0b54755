// The selection's pattern matcher against a plain dynamic-programming matcher, over patterns and
// keys of the letters a and b, '*', '?' and '/': within a name '*' is any run and '?' one
// character; a pattern without '/' (a final one aside) matches the key's last name, one with a
// '/' the whole key, where a whole part "**" is any number of names (at least one at the end).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/select.h"
#include "fuzz/fuzz_util.h"

using namespace zyvrel;

namespace {

std::string Letters(const std::string& in, size_t most) {
  static const char kAlphabet[] = {'a', 'b', '*', '?', '/'};
  std::string out;
  for (char c : in.substr(0, most)) out += kAlphabet[static_cast<unsigned char>(c) % 5];
  return out;
}

bool RefName(const std::string& p, const std::string& n) {
  std::vector<char> at(n.size() + 1, 0);
  at[0] = 1;
  for (char c : p) {
    std::vector<char> next(n.size() + 1, 0);
    for (size_t j = 0; j <= n.size(); ++j) {
      if (c == '*') {
        next[j] = at[j] || (j > 0 && next[j - 1]);
      } else if (j > 0) {
        next[j] = at[j - 1] && (c == '?' || c == n[j - 1]);
      }
    }
    at.swap(next);
  }
  return at[n.size()];
}

std::vector<std::string> NonEmptyParts(const std::string& s) {
  std::vector<std::string> out;
  std::string part;
  for (char c : s + "/") {
    if (c != '/') {
      part += c;
    } else if (!part.empty()) {
      out.push_back(part);
      part.clear();
    }
  }
  return out;
}

// -1: the pattern names nothing.
int RefGlob(std::string p, const std::string& key, bool isFolder) {
  bool folderOnly = false;
  while (!p.empty() && p.back() == '/') {
    folderOnly = true;
    p.pop_back();
  }
  const bool leading = !p.empty() && p[0] == '/';
  const std::vector<std::string> parts = NonEmptyParts(p);
  if (parts.empty()) return -1;
  if (folderOnly && !isFolder) return 0;
  const std::vector<std::string> names = NonEmptyParts(key);
  if (names.empty()) return 0;
  if (!leading && parts.size() == 1) return RefName(parts[0], names.back());
  // at[j]: the first i parts match the first j names.
  std::vector<char> at(names.size() + 1, 0);
  at[0] = 1;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::vector<char> next(names.size() + 1, 0);
    const bool last = i + 1 == parts.size();
    for (size_t j = 0; j <= names.size(); ++j) {
      if (parts[i] == "**") {
        // At the end it takes one name at least: "a/**" is what lies below a.
        next[j] = (at[j] && !last) || (j > 0 && (at[j - 1] || next[j - 1]));
      } else if (j > 0) {
        next[j] = at[j - 1] && RefName(parts[i], names[j - 1]);
      }
    }
    at.swap(next);
  }
  return at[names.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::Split(data, size);
  while (parts.size() < 3) parts.emplace_back();
  const std::string pattern = Letters(parts[0], 40);
  const std::string key = Letters(parts[1], 60);
  const bool isFolder = !parts[2].empty() && (parts[2][0] & 1);
  Glob g;
  const bool parsed = ParseGlob(pattern, &g);
  const int want = RefGlob(pattern, key, isFolder);
  FUZZ_REQUIRE(parsed == (want >= 0));
  if (parsed) FUZZ_REQUIRE(GlobMatches(g, key, isFolder) == (want == 1));
  return 0;
}
