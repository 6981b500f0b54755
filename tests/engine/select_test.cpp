// The selection of files: the pattern matcher against a table of cases as .gitignore and rsync
// read them, the keys of names as given, the rules that combine patterns and folders, and the
// shard function's properties over 100,000 names.
#include "engine/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace zyvrel {
namespace {

struct GlobCase {
  const char* pattern;
  const char* key;
  bool isFolder;
  bool matches;
};

TEST(Select, GlobTable) {
  const GlobCase cases[] = {
      // Without '/': a name at any depth.
      {"*.txt", "a.txt", false, true},
      {"*.txt", "a/b/c.txt", false, true},
      {"*.txt", "a.txt/b", false, false},
      {"*.txt", ".txt", false, true},  // '*' matches a leading dot
      {"*", ".hidden", false, true},
      {"?x", ".x", false, true},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"a?c", "a/c", false, false},
      {"b", "a/b", true, true},
      {"b", "b/a", false, false},
      // '*' and '?' take whole characters, and stay within one name.
      {"?", "\xc3\xa9", false, true},
      {"??", "\xc3\xa9", false, false},
      {"na?ve", "na\xc3\xafve", false, true},
      {"*\xc3\xa9", "caf\xc3\xa9", false, true},
      {"?", "\xff", false, true},  // a byte that is no UTF-8 is a character of its own
      {"*",
       "a\xfe"
       "b",
       false, true},
      // Sets, and '\' before a character that is taken as it is.
      {"[abc].o", "b.o", false, true},
      {"[abc].o", "d.o", false, false},
      {"[!abc].o", "d.o", false, true},
      {"[^abc].o", "a.o", false, false},
      {"[a-c]x", "bx", false, true},
      {"[]]", "]", false, true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", false, true},
      {"[ab", "[ab", false, true},  // no closing ']': an ordinary '['
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
      {"a\\?", "a?", false, true},
      // Several stars, backtracking.
      {"*a*b*c", "xxaxxbxxbxc", false, true},
      {"*a*b*c", "xxaxxbxxbxd", false, false},
      {"a**b", "axyb", false, true},  // "**" inside a name is '*'
      // With '/': the whole key.
      {"a/*", "a/x", false, true},
      {"a/*", "b/a/x", false, false},
      {"a/*", "a/x/y", false, false},
      {"/x.txt", "x.txt", false, true},  // a leading '/' anchors
      {"/x.txt", "a/x.txt", false, false},
      {"**/b/*", "b/x", false, true},  // "**/" is any number of folders, none included
      {"**/b/*", "a/b/x", false, true},
      {"**/b/*", "a/c/b/x", false, true},
      {"**/b/*", "a/b/c/x", false, false},
      {"a/**/z", "a/z", false, true},
      {"a/**/z", "a/b/c/z", false, true},
      {"a/**/z", "b/a/z", false, false},
      {"a/**", "a/b", false, true},  // everything below a ...
      {"a/**", "a/b/c", false, true},
      {"a/**", "a", true, false},  // ... but not a itself
      {"**/*.o", "x.o", false, true},
      {"**/*.o", "d/e/x.o", false, true},
      {"a/*/c", "a/b/c", false, true},
      {"a/*/c", "a/c", false, false},
      // A final '/': folders only.
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"build/", "x/build", true, true},
      {"a/b/", "a/b", true, true},
      {"a/b/", "a/b", false, false},
      // Repeated separators in the key count once.
      {"a/b", "a//b", false, true},
  };
  for (const GlobCase& c : cases) {
    Glob g;
    ASSERT_TRUE(ParseGlob(c.pattern, &g)) << c.pattern;
    EXPECT_EQ(GlobMatches(g, c.key, c.isFolder), c.matches)
        << "'" << c.pattern << "' against '" << c.key << "'" << (c.isFolder ? " (folder)" : "");
  }
}

TEST(Select, PatternsThatNameNothing) {
  Glob g;
  for (const char* p : {"", "/", "//"}) EXPECT_FALSE(ParseGlob(p, &g)) << "'" << p << "'";
}

TEST(Select, KeysOfNamesAsGiven) {
  const struct {
    const wchar_t* name;
    const char* key;
  } cases[] = {
      {L"a.txt", "a.txt"},     {L"./a.txt", "a.txt"},           {L"././a/b.txt", "a/b.txt"},
      {L".//a.txt", "a.txt"},  {L"../a.txt", "../a.txt"},       {L"/abs/a.txt", "/abs/a.txt"},
      {L".hidden", ".hidden"}, {L"na\u00efve", "na\xc3\xafve"},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectKey(c.name), c.key) << c.key;
}

Selection With(std::vector<const char*> includes, std::vector<const char*> excludes) {
  Selection s;
  for (const char* p : includes) {
    s.includes.emplace_back();
    EXPECT_TRUE(ParseGlob(p, &s.includes.back()));
  }
  for (const char* p : excludes) {
    s.excludes.emplace_back();
    EXPECT_TRUE(ParseGlob(p, &s.excludes.back()));
  }
  return s;
}

TEST(Select, IncludesChooseFilesExcludesPruneFolders) {
  const struct {
    std::vector<const char*> includes, excludes;
    const char* key;
    bool taken;
  } cases[] = {
      {{}, {}, "a/b/c.bin", true},
      {{"*.txt"}, {}, "a/b/c.txt", true},  // a file include reaches any depth
      {{"*.txt"}, {}, "a/b/c.bin", false},
      {{"*.txt", "*.md"}, {}, "x.md", true},
      {{"*.txt"}, {"b"}, "a/b/c.txt", false},  // an excluded folder is not entered
      {{}, {"b"}, "a/b", false},               // nor a file of that name taken
      {{}, {"b/"}, "a/b", true},               // unless the pattern is for folders
      {{}, {"b/"}, "a/b/c", false},
      {{}, {"a/b"}, "a/b/c", false},
      {{"docs/"}, {}, "docs/x.bin", true},  // a folder include takes what is inside
      {{"docs/"}, {}, "a/docs/b/x.bin", true},
      {{"docs/"}, {}, "x.bin", false},
      {{"docs/"}, {}, "docs", false},
      {{"docs/", "*.txt"}, {}, "x.txt", true},
      {{"docs/"}, {"*.tmp"}, "docs/x.tmp", false},  // excludes win
  };
  for (const auto& c : cases) {
    const Selection s = With(c.includes, c.excludes);
    EXPECT_EQ(s.TakesName(c.key), c.taken) << c.key;
  }
  // "x/a/b/c" with "a/b" excluded: the pattern is anchored at the top, so x/a/b is entered.
  EXPECT_TRUE(With({}, {"a/b"}).TakesName("x/a/b/c"));
}

TEST(Select, AWalkJudgesFoldersAsTheNamesAre) {
  const Selection s = With({"src/"}, {"*.o", "tmp/"});
  bool included = false;
  EXPECT_TRUE(s.EntersFolder("a", &included));
  EXPECT_FALSE(included);
  EXPECT_FALSE(s.EntersFolder("a/tmp", &included));
  EXPECT_TRUE(s.EntersFolder("a/src", &included));
  EXPECT_TRUE(included);
  EXPECT_TRUE(s.TakesFile("a/src/x.c", included));
  EXPECT_FALSE(s.TakesFile("a/src/x.o", included));
  EXPECT_FALSE(s.TakesFile("a/x.c", false));
}

// Known answers from xxhsum -H1 (XXH64, seed 0) of the keys' bytes: the same on every host.
TEST(Select, ShardIsXxh64OfTheKeyModuloN) {
  EXPECT_EQ(ShardOf("a/b.txt", 1000003), 0x70f4c0d85004ef4bull % 1000003);
  EXPECT_EQ(ShardOf("x.txt", 7), 0xa75f7e4bf0f00bb9ull % 7);
  EXPECT_EQ(ShardOf("dir 1/na\xc3\xafve file", 16), 0xb72146cf4189ea4eull % 16);
  EXPECT_EQ(ShardOf("", 5), 0xef46db3751d8e999ull % 5);
  EXPECT_EQ(ShardOf("anything", 1), 0u);
}

std::string NameOf(uint32_t i) {
  char name[64];
  snprintf(name, sizeof name, "d%u/sub %u/file-%u.dat", i % 97, i % 13, i);
  return name;
}

// Every name is in exactly one shard, the shards are near the same size, and a name's shard
// depends on that name alone (so adding names moves none of the others).
TEST(Select, ShardsOf100000Names) {
  constexpr uint32_t kNames = 100000;
  for (const uint32_t n : {2u, 3u, 7u, 16u, 100u}) {
    std::vector<uint32_t> sizes(n);
    std::vector<uint32_t> before(kNames);
    for (uint32_t i = 0; i < kNames; ++i) {
      const std::string key = NameOf(i);
      uint32_t in = 0;
      Selection s;
      s.shards = n;
      for (uint32_t k = 0; k < n; ++k) {
        s.shard = k;
        if (s.TakesName(key)) {
          ++in;
          before[i] = k;
        }
      }
      ASSERT_EQ(in, 1u) << key;
      ++sizes[before[i]];
    }
    const double mean = double(kNames) / n;
    for (uint32_t k = 0; k < n; ++k) {
      // Binomial spread is about sqrt(mean); 5 sigma of slack or 5 %, whichever is more.
      const double slack = std::max(0.05 * mean, 5 * std::sqrt(mean));
      EXPECT_NEAR(sizes[k], mean, slack) << "shard " << k << " of " << n;
    }
    // 10,000 names more, judged first: the 100,000 stay where they were.
    for (uint32_t i = kNames; i < kNames + 10000; ++i) (void)ShardOf(NameOf(i), n);
    for (uint32_t i = 0; i < kNames; ++i) ASSERT_EQ(ShardOf(NameOf(i), n), before[i]);
  }
}

}  // namespace
}  // namespace zyvrel
