// The selection of files: pattern matching on UTF-8 keys, the shard of a key, and the rules
// that combine them.
#include "engine/select.h"

#include <xxhash.h>

#include "platform/text.h"
#include "support/text.h"

namespace zyvrel {

Selection FileSelection;

namespace {

// The length of the character at s[i]: a whole UTF-8 sequence, or one byte of any other kind
// (a name need not be UTF-8); *code gets its code point, or 0xDC00 + byte for a lone byte, as
// the wide text of such a name holds it.
size_t CharAt(std::string_view s, size_t i, uint32_t* code) {
  if (const size_t len = Utf8CharAt(s, i, code)) return len;
  *code = 0xDC00 + static_cast<unsigned char>(s[i]);
  return 1;
}

// A set "[...]" at pattern[p] (p on the '['): *end gets the index after its ']'. False when
// the '[' opens no set (no closing ']'), and it is an ordinary character.
bool SetMatches(std::string_view pattern, size_t p, uint32_t ch, size_t* end, bool* matched) {
  size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    uint32_t lo = 0;
    i += CharAt(pattern, i, &lo);
    uint32_t hi = lo;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
      i += CharAt(pattern, i, &hi);
    }
    if (ch >= lo && ch <= hi) hit = true;
  }
  if (i >= pattern.size()) return false;
  *end = i + 1;
  *matched = hit != negate;
  return true;
}

// One pattern element at pattern[p] against the character at name[n]: true when it matches,
// with *pNext and *nNext after both.
bool StepMatches(std::string_view pattern, size_t p, std::string_view name, size_t n, size_t* pNext,
                 size_t* nNext) {
  uint32_t ch = 0;
  const size_t len = CharAt(name, n, &ch);
  *nNext = n + len;
  const char c = pattern[p];
  if (c == '?') {
    *pNext = p + 1;
    return true;
  }
  if (c == '[') {
    bool matched = false;
    if (SetMatches(pattern, p, ch, pNext, &matched)) return matched;
  }
  size_t q = p;
  if (c == '\\' && p + 1 < pattern.size()) ++q;
  uint32_t want = 0;
  const size_t wantLen = CharAt(pattern, q, &want);
  *pNext = q + wantLen;
  return wantLen == len && pattern.substr(q, wantLen) == name.substr(n, len);
}

// Splits a key into its names, leaving out empty ones (a leading '/', repeated '/').
std::vector<std::string_view> Names(std::string_view key) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) names.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

bool NameMatches(std::string_view pattern, std::string_view name) {
  // The classic wildcard walk: on a mismatch the last '*' takes one character more.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      starP = p;
      starN = n;
      continue;
    }
    size_t pNext = 0, nNext = 0;
    if (p < pattern.size() && StepMatches(pattern, p, name, n, &pNext, &nNext)) {
      p = pNext;
      n = nNext;
      continue;
    }
    if (starP == std::string_view::npos) return false;
    uint32_t ch = 0;
    starN += CharAt(name, starN, &ch);
    p = starP;
    n = starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool ParseGlob(std::string_view text, Glob* glob) {
  Glob g;
  while (!text.empty() && text.back() == '/') {
    g.folderOnly = true;
    text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '/') g.anchored = true;
  for (std::string_view part : Names(text)) g.parts.emplace_back(part);
  if (g.parts.empty()) return false;
  if (g.parts.size() > 1) g.anchored = true;
  // "a/**" is what lies below a: at least one name, then any number.
  if (g.anchored && g.parts.back() == "**") {
    g.parts.back().resize(1);  // "*"
    g.parts.emplace_back("**");
  }
  *glob = std::move(g);
  return true;
}

bool GlobMatches(const Glob& glob, std::string_view key, bool isFolder) {
  if (glob.folderOnly && !isFolder) return false;
  const std::vector<std::string_view> names = Names(key);
  if (names.empty()) return false;
  if (!glob.anchored) return NameMatches(glob.parts[0], names.back());
  // The same walk over whole names: "**" is the star, every other part matches one name.
  const std::vector<std::string>& parts = glob.parts;
  size_t p = 0, n = 0;
  size_t starP = std::string::npos, starN = 0;
  while (n < names.size()) {
    if (p < parts.size() && parts[p] == "**") {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < parts.size() && NameMatches(parts[p], names[n])) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::string::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < parts.size() && parts[p] == "**") ++p;
  return p == parts.size();
}

uint32_t ShardOf(std::string_view key, uint32_t n) {
  if (n <= 1) return 0;
  return static_cast<uint32_t>(XXH64(key.data(), key.size(), 0) % n);
}

std::string SelectKey(std::wstring_view name) {
  std::wstring text(name);
  if (platform::kPathSep != L'/') {
    for (wchar_t& c : text) {
      if (c == platform::kPathSep) c = L'/';
    }
  }
  size_t start = 0;
  while (text.compare(start, 2, L"./") == 0) {
    start += 2;
    while (start < text.size() && text[start] == L'/') ++start;
  }
  return WtoU8String(text.c_str() + start);
}

bool Selection::EntersFolder(std::string_view key, bool* included) const {
  for (const Glob& g : excludes) {
    if (GlobMatches(g, key, true)) return false;
  }
  if (!*included) {
    for (const Glob& g : includes) {
      if (g.folderOnly && GlobMatches(g, key, true)) {
        *included = true;
        break;
      }
    }
  }
  return true;
}

bool Selection::TakesFile(std::string_view key, bool inIncluded) const {
  if (!includes.empty() && !inIncluded) {
    bool hit = false;
    for (const Glob& g : includes) {
      if (!g.folderOnly && GlobMatches(g, key, false)) {
        hit = true;
        break;
      }
    }
    if (!hit) return false;
  }
  for (const Glob& g : excludes) {
    if (GlobMatches(g, key, false)) return false;
  }
  return shards == 0 || ShardOf(key, shards) == shard;
}

bool Selection::EntersFolders(std::string_view key, bool* included) const {
  if (includes.empty() && excludes.empty()) return true;
  // Each folder the name lies in, from the top: "a", "a/b" of "a/b/c".
  for (size_t slash = key.find('/'); slash != std::string_view::npos;
       slash = key.find('/', slash + 1)) {
    if (slash == 0 || key[slash - 1] == '/') continue;
    if (!EntersFolder(key.substr(0, slash), included)) return false;
  }
  return true;
}

bool Selection::TakesName(std::string_view key) const {
  bool included = false;
  return EntersFolders(key, &included) && TakesFile(key, included);
}

}  // namespace zyvrel
