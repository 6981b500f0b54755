// The list reader: names split at LF (a CR LF line end too) or at NUL, whatever the read sizes,
// empty entries skipped, overlong entries and NULs in lines refused without losing what follows.
#include "app/filelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zyvrel {
namespace {

using Got = NameListReader::Got;

// What the reader gave, one text per call: the name, or the kind of the skip.
std::vector<std::string> ReadAll(const std::string& data, bool nul, size_t piece) {
  size_t at = 0;
  NameListReader reader(
      [&](char* buf, size_t cap, int*) -> int64_t {
        const size_t n = std::min({cap, piece, data.size() - at});
        std::memcpy(buf, data.data() + at, n);
        at += n;
        return static_cast<int64_t>(n);
      },
      nul);
  std::vector<std::string> out;
  for (;;) {
    std::string name;
    int err = 0;
    const Got got = reader.Next(&name, &err);
    if (got == Got::End) return out;
    if (got == Got::Name) out.push_back(name);
    if (got == Got::TooLong) out.push_back("<too long " + std::to_string(reader.entry()) + ">");
    if (got == Got::HoldsNul) out.push_back("<nul " + std::to_string(reader.entry()) + ">");
    if (got == Got::Failed) out.push_back("<failed>");
  }
}

struct Case {
  std::string data;
  bool nul;
  std::vector<std::string> names;
};

const std::string kLong(kMaxListNameBytes + 1, 'x');

const Case kCases[] = {
    {"a\nb c\n", false, {"a", "b c"}},
    {"a\nlast", false, {"a", "last"}},
    {"a\r\nb\r\n", false, {"a", "b"}},
    {"a\r\r\n", false, {"a\r"}},
    {"\n\na\n\n", false, {"a"}},
    {"", false, {}},
    {"*\n?x\n", false, {"*", "?x"}},
    {std::string("a\0b\nc\n", 6), false, {"<nul 1>", "c"}},
    {std::string("new\nline\0cr\r\0", 13), true, {"new\nline", "cr\r"}},
    {std::string("\0\0a", 3), true, {"a"}},
    {"a\n" + kLong + "\nb\n", false, {"a", "<too long 2>", "b"}},
    {std::string(kMaxListNameBytes, 'y') + "\n", false, {std::string(kMaxListNameBytes, 'y')}},
};

TEST(NameListReader, SplitsTheSameWhateverTheReadSizes) {
  for (const Case& c : kCases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1} << 20}) {
      EXPECT_EQ(ReadAll(c.data, c.nul, piece), c.names)
          << "data of " << c.data.size() << " bytes, reads of " << piece;
    }
  }
}

TEST(NameListReader, AFailedReadEndsTheList) {
  int calls = 0;
  NameListReader reader(
      [&](char* buf, size_t, int* err) -> int64_t {
        if (calls++ == 0) {
          std::memcpy(buf, "a\nb", 3);
          return 3;
        }
        *err = 5;
        return -1;
      },
      false);
  std::string name;
  int err = 0;
  ASSERT_EQ(reader.Next(&name, &err), Got::Name);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(reader.Next(&name, &err), Got::Failed);
  EXPECT_EQ(err, 5);
  EXPECT_EQ(reader.Next(&name, &err), Got::End);
}

}  // namespace
}  // namespace zyvrel
