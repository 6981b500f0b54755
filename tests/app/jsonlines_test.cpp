// JSON Lines: names that are not UTF-8 and their base64, the UTC times, the objects written and
// read back as sums entries (and the lines that are not such objects).
#include "app/jsonlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyvrel {
namespace {

// Tests the text helpers first, then whole lines built on them. JsonFileLine turns a name,
// optional facts and digests into one object, and ReadJsonLine turns it back into a SumsEntry, so
// most checks are round trips. The writer ends its line with a newline and the tests cut it off
// before reading. The last test also goes through SumsReader, which has to recognise an object
// among sums lines.
TEST(JsonLines, Utf8IsStrict) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},              // é
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xEF\xBF\xBD", true},          // U+FFFD itself
      {"\xFF", false},                 // never a UTF-8 byte
      {"\xC3", false},                 // cut short
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {std::string("a\x80z"), false},  // a lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.valid) << c.text;
  // A bad byte becomes one U+FFFD, and reading resumes at the very next byte: the cut-short C3
  // does not swallow the z, and the valid C3 A9 is left alone.
  EXPECT_EQ(ReplaceInvalidUtf8("a\xFF\xC3z\xC3\xA9"), "a\xEF\xBF\xBD\xEF\xBF\xBDz\xC3\xA9");
}

TEST(JsonLines, Base64RoundTripsEveryLength) {
  std::string bytes;
  // The byte is appended after the check, so the lengths run from 0 to 299 and meet each padding
  // form. As 37 is odd, the first 256 bytes appended (11, 48, 85 and so on) take every byte value
  // once.
  for (int i = 0; i < 300; ++i) {
    std::string back;
    ASSERT_TRUE(FromBase64(Base64(bytes), &back)) << i;
    EXPECT_EQ(back, bytes);
    bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  }
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  std::string out;
  // In order: a length that is no multiple of four, a lone digit holding only 6 bits, a foreign
  // character, text after the padding, and padding inside a group.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==x", "Zm=v"}) {
    EXPECT_FALSE(FromBase64(bad, &out)) << bad;
  }
}

TEST(JsonLines, UtcTimesBothWays) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // Times before 1970 round down to the second, so the fraction never goes negative: -1 is second
  // -1 plus 999999999 ns. The 2000 row hits the leap day of a century year.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951782400LL * 1000000000 + 5, "2000-02-29T00:00:00.000000005Z"},
      {1798781100LL * 1000000000 + 123456789, "2027-01-01T05:25:00.123456789Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UtcNanosText(c.nanos), c.text);
    int64_t back = 0;
    ASSERT_TRUE(ReadUtcNanos(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.nanos) << c.text;
  }
  int64_t v = 0;
  // The reader takes only the form the writer gives: a T between date and time, nine fraction
  // digits and a closing Z. Month 13 is refused as well.
  for (const char* bad :
       {"2027-01-01T05:25:00Z", "2027-01-01 05:25:00.123456789Z", "2027-13-01T05:25:00.123456789Z",
        "2027-01-01T05:25:00.12345678xZ", "2027-01-01T05:25:00.123456789"}) {
    EXPECT_FALSE(ReadUtcNanos(bad, &v)) << bad;
  }
}

TEST(JsonLines, NamesOfAnyBytesComeBack) {
  std::string bytes = "d/";
  // Zero is left out because it would end the name in NameBytes, which takes a bare pointer. The
  // values rise by one, so 0x80 follows 0x7F as a lone continuation byte and the name cannot be
  // UTF-8; that is what forces name_b64 into the line.
  for (int b = 1; b < 256; ++b) {
    if (b != '/') bytes += static_cast<char>(b);
  }
  const std::wstring name = NameFromBytes(bytes);
  EXPECT_EQ(NameBytes(name.c_str()), bytes);
  const uint8_t sha1[20] = {1, 2, 3};
  const JsonDigestRef d{HashAlgo::Sha1, sha1};
  // Null facts leave out the size, which the last check sees as an empty optional.
  const std::string line = JsonFileLine(bytes, nullptr, {&d, 1});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("\"name_b64\":"), std::string::npos);
  SumsEntry entry;
  // HashAlgo::None asks for no particular algorithm, so the line's own one, Sha1, is taken.
  ASSERT_EQ(ReadJsonLine(line.substr(0, line.size() - 1), HashAlgo::None, &entry), SumsLine::Entry);
  EXPECT_EQ(entry.bytes, bytes);
  EXPECT_EQ(entry.name, name);
  EXPECT_EQ(entry.algo, HashAlgo::Sha1);
  EXPECT_EQ(entry.digest, std::vector<uint8_t>(sha1, sha1 + 20));
  EXPECT_FALSE(entry.size.has_value());
}

TEST(JsonLines, FactsAndSeveralDigests) {
  const uint8_t md5[16] = {0xAB};
  const uint8_t xxh[8] = {0xCD, 0xEF};
  const JsonDigestRef refs[] = {{HashAlgo::Md5, md5}, {HashAlgo::Xxh64, xxh}};
  const JsonFacts facts{42, 1798781100123456789LL, -5, 77};
  const std::string line = JsonFileLine("a b\"c\\", &facts, refs);
  // The whole text is compared, so the order of the fields counts too. The first digest passed
  // fills algo and digest, and digests then lists both. A ctime of -5 ns shows as the last second
  // of 1969.
  EXPECT_EQ(line,
            "{\"name\":\"a b\\\"c\\\\\",\"size\":42,\"mtime\":\"2027-01-01T05:25:00.123456789Z\","
            "\"ctime\":\"1969-12-31T23:59:59.999999995Z\",\"ino\":77,\"algo\":\"md5\",\"digest\":"
            "\"ab000000000000000000000000000000\",\"digests\":{\"md5\":"
            "\"ab000000000000000000000000000000\",\"xxhash\":\"cdef000000000000\"}}\n");
  SumsEntry entry;
  // Asking for Xxh64 must pick the second digest out of digests, not the md5 the line names first.
  ASSERT_EQ(ReadJsonLine(line.substr(0, line.size() - 1), HashAlgo::Xxh64, &entry),
            SumsLine::Entry);
  EXPECT_EQ(entry.algo, HashAlgo::Xxh64);
  EXPECT_EQ(entry.digest, std::vector<uint8_t>(xxh, xxh + 8));
  ASSERT_EQ(entry.digests.size(), 2u);
  EXPECT_EQ(*entry.size, 42u);
  EXPECT_EQ(*entry.mtime, 1798781100123456789LL);
  EXPECT_EQ(*entry.ctime, -5);
  EXPECT_EQ(*entry.ino, 77u);
  EXPECT_EQ(entry.name, L"a b\"c\\");
  // An algorithm the line does not hold is no entry of it.
  EXPECT_EQ(ReadJsonLine(line.substr(0, line.size() - 1), HashAlgo::Sha256, &entry),
            SumsLine::Malformed);
}

TEST(JsonLines, LinesThatAreNoEntries) {
  // 32 hex digits make 16 bytes, the size of an md5. The sha1 row reuses them and fails because
  // sha1 needs 20 bytes.
  const std::string md5 = "\"d41d8cd98f00b204e9800998ecf8427e\"";
  struct Case {
    std::string line;
    SumsLine kind;
  };
  // A line with an error instead of a digest is Ignored, not Malformed. A bad name_b64 spoils the
  // line even beside a good name. Row 0 must stay a valid entry, as the SumsReader check below
  // reuses it.
  const std::vector<Case> cases = {
      {"{\"name\":\"a\",\"algo\":\"md5\",\"digest\":" + md5 + "}", SumsLine::Entry},
      {"{\"name\":\"a\",\"error\":\"Permission denied\"}", SumsLine::Ignored},
      {"{\"name\":\"a\"}", SumsLine::Malformed},
      {"{\"name\":\"a\",\"algo\":\"md5\"}", SumsLine::Malformed},
      {"{\"name\":\"a\",\"algo\":\"md4\",\"digest\":" + md5 + "}", SumsLine::Malformed},
      {"{\"name\":\"a\",\"algo\":\"sha1\",\"digest\":" + md5 + "}", SumsLine::Malformed},
      {"{\"name\":\"\",\"algo\":\"md5\",\"digest\":" + md5 + "}", SumsLine::Malformed},
      {"{\"name\":\"a\\u0000b\",\"algo\":\"md5\",\"digest\":" + md5 + "}", SumsLine::Malformed},
      {"{\"name\":7,\"algo\":\"md5\",\"digest\":" + md5 + "}", SumsLine::Malformed},
      {"{\"name\":\"a\",\"name_b64\":\"!!\",\"algo\":\"md5\",\"digest\":" + md5 + "}",
       SumsLine::Malformed},
      {"{\"name\":\"a\",\"algo\":\"md5\",\"digest\":" + md5, SumsLine::Malformed},
      {"{\"name\":\"a\",\"digests\":[1],\"algo\":\"md5\",\"digest\":" + md5 + "}",
       SumsLine::Malformed},
      {"{\"name\":\"a\xFF\",\"algo\":\"md5\",\"digest\":" + md5 + "}", SumsLine::Malformed},
  };
  for (const Case& c : cases) {
    SumsEntry entry;
    EXPECT_EQ(ReadJsonLine(c.line, HashAlgo::None, &entry), c.kind) << c.line;
  }
  // Through the sums reader: a line that starts with '{' is read as an object.
  SumsReader reader(HashAlgo::None, L"SUMS.json");
  SumsEntry entry;
  // The added CR stands for a line from a CR LF file, whose LF is already gone; it must not spoil
  // the object.
  EXPECT_EQ(reader.Read(cases[0].line + "\r", &entry), SumsLine::Entry);
  EXPECT_TRUE(entry.json);
  EXPECT_EQ(entry.name, L"a");
}

}  // namespace
}  // namespace zyvrel
