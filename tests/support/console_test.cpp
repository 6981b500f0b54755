// Console helpers: line-end conversion, the long-path prefix and the tick fallback.
#include "support/console.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace zyvrel {
namespace {

TEST(ToCrLf, Cases) {
  struct Case {
    const char* src;
    int size;
    const char* out;
  };
  const Case cases[] = {
      {"a\nb\n", 9, "a\r\nb\r\n"},
      {"a\r\nb", 9, "a\r\nb"},  // an existing CR LF stays
      {"\n", 3, "\r\n"},        // the first byte counts as preceded by nothing
      {"\n\n\n", 7, "\r\n\r\n\r\n"},
      {"abc", 1, ""},        // size 1: only the terminator
      {"abcdef", 4, "abc"},  // cut at size - 1
      {"ab\n", 4, "ab\n"},   // no room for the CR: the LF goes alone
      {"\r\r\n", 7, "\r\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<char> dst(static_cast<size_t>(c.size) + 4, 'x');
    int n = ToCrLf(c.src, dst.data(), c.size);
    EXPECT_EQ(std::string(dst.data()), c.out) << c.src;
    EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
  }
  char d[4];
  EXPECT_EQ(ToCrLf(nullptr, d, 4), 0);
  EXPECT_EQ(ToCrLf("a", nullptr, 4), 0);
  EXPECT_EQ(ToCrLf("a", d, 0), 0);
}

TEST(AddLongPathPrefix, Cases) {
  struct Case {
    const wchar_t* src;
    const wchar_t* out;
    int index;
  };
  const Case cases[] = {
      {L"C:\\dir", L"\\\\?\\C:\\dir", 4},
      {L"\\\\server\\share\\d", L"\\\\?\\UNC\\server\\share\\d", 7},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x", 0},
  };
  for (const Case& c : cases) {
    std::vector<wchar_t> other(64), same(64);
    wcscpy(same.data(), c.src);
    EXPECT_EQ(AddLongPathPrefix(c.src, other.data()), c.index);
    EXPECT_EQ(AddLongPathPrefix(same.data(), same.data()), c.index);
    EXPECT_STREQ(other.data(), c.out);
    EXPECT_STREQ(same.data(), c.out);
    // Shown from the display index: one leading backslash for a network path.
    if (c.index == 7) {
      EXPECT_STREQ(same.data() + 7, L"\\server\\share\\d");
    }
  }
  // The result is cut at 32767 characters.
  std::vector<wchar_t> big(40000, L'a');
  big[32766] = 0;
  EXPECT_EQ(AddLongPathPrefix(big.data(), big.data()), 4);
  EXPECT_EQ(wcslen(big.data()), 32767u);
}

TEST(Tick64, FallbackCountsWraps) {
  TickWrap state;
  EXPECT_EQ(TickWrapStep(state, 10), 10u);
  EXPECT_EQ(TickWrapStep(state, 0xFFFFFFF0u), 0xFFFFFFF0u);
  EXPECT_EQ(TickWrapStep(state, 5), 0x100000005ull);  // smaller reading: one wrap
  EXPECT_EQ(TickWrapStep(state, 5), 0x100000005ull);
  EXPECT_EQ(TickWrapStep(state, 1), 0x200000001ull);
  uint64_t a = Tick64(), b = Tick64();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace zyvrel
