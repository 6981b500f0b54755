// The option grammar: words, order, numbers and usage errors.
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zyvrel {
namespace {

// Runs ParseCommandLine on short word lists and checks the CmdOptions it returns, mostly from
// tables of cases. Parse puts a program name in slot 0, as a real argv has, so the first word of a
// case has index 1 and firstFile counts from there. The pointer array dies when Parse returns, but
// the words are string literals, so a pointer to one of them in the result stays good. The last
// two tests call the number helpers directly, then tie the rounding back to --io_unit.
CmdOptions Parse(std::initializer_list<const wchar_t*> args) {
  std::vector<const wchar_t*> argv{L"zyvrel"};
  argv.insert(argv.end(), args);
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, UsageErrors) {
  // The unit is given in KiB and must fit 32 bits in bytes after rounding up. 4194304 KiB is
  // exactly 2^32 bytes; 4194336 KiB would wrap to 32768, which looks like a valid unit. 3000000
  // KiB is 3072000000 bytes and does fit, but the next power of two is 2^32, so it is refused too.
  const std::initializer_list<const wchar_t*> cases[] = {
      {L"--md5"},
      {L"--"},
      {L"-md5", L"f"},
      {L"-", L"-"},
      {L"--stdin", L"f", L"-"},
      {L"--XXH3", L"f"},
      {L"--sha", L"f"},
      {L"--io_unit=0", L"f"},
      {L"--io_unit=", L"f"},
      {L"--io_unit=abc", L"f"},
      {L"--io_unit=4194304", L"f"},
      {L"--ovl=0", L"f"},
      {L"--ovl=", L"f"},
      {L"--md5", L"--"},
      {L"--non_stopx", L"f"},
      {L"--io_unit=3000000", L"f"},
      // Byte counts beyond 32 bits: refused, not wrapped to a small unit.
      {L"--io_unit=4194305", L"f"},
      {L"--io_unit=4194336", L"f"},
      {L"--io_unit=8388640", L"f"},
      {L"--io_unit=4294967295", L"f"},
      {L"--io_unit=99999999999", L"f"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Parse(args).action, CmdAction::Usage) << *args.begin();
  }
}

TEST(CommandLine, UsageErrorsNameTheArgumentToBlame) {
  struct Case {
    std::initializer_list<const wchar_t*> args;
    const wchar_t* blamed;  // null: no argument is to blame
  };
  // Keep this a plain array: the storage behind the initializer lists then lives as long as the
  // array, whereas lists copied into a vector would dangle. In the row where --md5 follows the bad
  // unit, the blame must stay on the unit and not move to the last word read.
  const Case cases[] = {
      {{L"--bogus", L"f"}, L"--bogus"},
      {{L"--md5", L"-x", L"f"}, L"-x"},
      {{L"--jobs=4x", L"f"}, L"--jobs=4x"},
      {{L"--io_unit=3000000", L"f"}, L"--io_unit=3000000"},
      {{L"--io_unit=3000000", L"--md5", L"f"}, L"--io_unit=3000000"},
      {{L"--null", L"--md5", L"f"}, L"--null"},
      {{L"--quiet", L"f"}, L"--quiet"},
      {{L"--format=gnu", L"--check", L"s"}, L"--format=gnu"},
      {{L"--md5"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.args.begin());
    const CmdOptions o = Parse(c.args);
    // A failed ASSERT leaves the whole test, so later cases go unchecked; the EXPECT lines let the
    // loop go on.
    ASSERT_EQ(o.action, CmdAction::Usage);
    ASSERT_NE(o.usageWhy, nullptr);
    if (c.blamed) {
      ASSERT_NE(o.usageArg, nullptr);
      EXPECT_STREQ(o.usageArg, c.blamed);
    } else {
      EXPECT_EQ(o.usageArg, nullptr);
    }
  }
}

TEST(CommandLine, Words) {
  struct Case {
    std::initializer_list<const wchar_t*> args;
    CmdAction action;
    HashAlgo algo;
    int firstFile;
  };
  // With several algorithm words the last one wins: for --md5 --sha1 f the slots are 1, 2 and 3,
  // giving Sha1 and firstFile 3. A "--" is consumed, so -odd after it is a file in slot 3.
  const Case cases[] = {
      {{L"f"}, CmdAction::Run, HashAlgo::Xxh3, 1},
      {{L"--xxh", L"f"}, CmdAction::Run, HashAlgo::Xxh64, 2},
      {{L"--md5", L"--sha1", L"f"}, CmdAction::Run, HashAlgo::Sha1, 3},
      {{L"/-sha256", L"f"}, CmdAction::Run, HashAlgo::Sha256, 2},
      {{L"--sha512", L"--", L"-odd"}, CmdAction::Run, HashAlgo::Sha512, 3},
      {{L"f", L"--md5"}, CmdAction::Run, HashAlgo::Xxh3, 1},  // an option after a name is a name
      {{L"/md5"}, CmdAction::Run, HashAlgo::Xxh3, 1},         // an absolute path, not an option
      {{L"--md5", L"-", L"f"}, CmdAction::Run, HashAlgo::Md5, 2},  // "-": standard input
      {{L"--ver", L"f"}, CmdAction::Version, HashAlgo::Xxh3, 0},
      {{L"--version"}, CmdAction::Version, HashAlgo::Xxh3, 0},
      {{L"--verX", L"--bogus"}, CmdAction::Version, HashAlgo::Xxh3, 0},  // ends where it stands
      {{L"--selfish"}, CmdAction::Self, HashAlgo::Xxh3, 0},
      {{L"--md5", L"--self", L"f"}, CmdAction::Self, HashAlgo::Md5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.args.begin());
    CmdOptions o = Parse(c.args);
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.algo, c.algo);
    // The 0 in the Version and Self rows is only a filler, since firstFile is compared for Run
    // alone.
    if (c.action == CmdAction::Run) {
      EXPECT_EQ(o.firstFile, c.firstFile);
    }
  }
}

TEST(CommandLine, FlagsAndNumbers) {
  CmdOptions o = Parse({L"--verbose", L"--recurse", L"--non_stop", L"--use_cache", L"--ovl=3",
                        L"--ovl=16", L"--io_unit=64", L"f"});
  EXPECT_EQ(o.action, CmdAction::Run);
  EXPECT_EQ(o.verbose, 1);
  EXPECT_EQ(o.recursive, 1);
  EXPECT_EQ(o.stopOnError, 0);
  EXPECT_EQ(o.flags, 1u);
  // A repeated option overwrites the earlier value: 16 replaces 3.
  EXPECT_EQ(o.count, 16u);
  EXPECT_EQ(o.unit, 65536u);
  CmdOptions d = Parse({L"f"});
  EXPECT_EQ(d.verbose + d.recursive, 0);
  EXPECT_EQ(d.stopOnError, 1);
  // Zero here means the word was not given. It cannot be confused with a typed value, because
  // --io_unit=0 and --ovl=0 are usage errors.
  EXPECT_EQ(d.unit + d.count + d.flags, 0u);
}

// The words that choose the files, each kept (patterns in order), and none of them taking a word
// that begins with an older one's prefix.
TEST(CommandLine, SelectionWords) {
  CmdOptions o = Parse({L"--include=*.c", L"--exclude=b/", L"--include=a/**", L"--max_depth=3",
                        L"--one_file_system", L"--no_follow", L"--sorted", L"--shard=2/5", L"f"});
  ASSERT_EQ(o.action, CmdAction::Run);
  // Eight option words fill slots 1 to 8, so the file is in slot 9.
  EXPECT_EQ(o.firstFile, 9);
  const Selection& s = o.selection;
  ASSERT_EQ(s.includes.size(), 2u);
  EXPECT_EQ(s.includes[0].parts, std::vector<std::string>{"*.c"});
  EXPECT_FALSE(s.includes[0].anchored);
  EXPECT_TRUE(s.includes[1].anchored);
  ASSERT_EQ(s.excludes.size(), 1u);
  EXPECT_TRUE(s.excludes[0].folderOnly);
  EXPECT_EQ(s.maxDepth, 3);
  EXPECT_TRUE(s.oneFileSystem && s.noFollow && s.sorted);
  EXPECT_EQ(s.shard, 2u);
  EXPECT_EQ(s.shards, 5u);
  EXPECT_EQ(o.recursive, 0);  // none of them implies --recur
  const Selection none = Parse({L"f"}).selection;
  EXPECT_FALSE(none.ByKey());
  // Unlike the unit and the count, an unset depth is -1, not 0.
  EXPECT_EQ(none.maxDepth, -1);
  EXPECT_FALSE(none.oneFileSystem || none.noFollow || none.sorted);
  EXPECT_EQ(Parse({L"--selfsorted"}).action, CmdAction::Self);
  EXPECT_EQ(Parse({L"--recur_sorted", L"f"}).recursive, 1);
}

TEST(CommandLine, ReadNumberLikeWcstoul) {
  struct Case {
    const wchar_t* text;
    uint32_t value;
  };
  // Reading skips leading blanks, takes a sign and stops at the first character that is no digit;
  // without digits the result is 0. A minus negates modulo 2^32, so -1 gives 4294967295, and
  // larger numbers stick at that value instead of wrapping. Trailing text is not refused here,
  // though --jobs=4x is a usage error.
  const Case cases[] = {
      {L"64", 64},
      {L"  +7x", 7},
      {L"-1", 4294967295u},
      {L"abc", 0},
      {L"", 0},
      {L"4294967295", 4294967295u},
      {L"4294967296", 4294967295u},
      {L"99999999999999999999", 4294967295u},
      {L"\t12", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadNumber(c.text), c.value) << c.text;
}

// A unit that is no power of two of at least 32 KiB is rounded up to one.
TEST(CommandLine, EffectiveIoUnit) {
  // Pairs of input and result. 102400 lies between 65536 and 131072 and goes up to the latter;
  // 0x80000001 has no higher power of two in 32 bits, so the result is 0.
  const uint32_t cases[][2] = {{4096, 32768},    {32768, 32768},
                               {49152, 65536},   {1048576, 1048576},
                               {102400, 131072}, {0x80000000u, 0x80000000u},
                               {0x80000001u, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveIoUnit(c[0]), c[1]) << c[0];
  // The parser stores the unit already rounded: 48 KiB is 49152 bytes, kept as 65536.
  EXPECT_EQ(Parse({L"--io_unit=48", L"f"}).unit, 65536u);
}

}  // namespace
}  // namespace zyvrel
