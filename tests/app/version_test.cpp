// The version texts: cutting the notice out of an identification string, and both reports
// printing the same text on every call.
#include "app/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace zyvrel {
namespace {

TEST(CutNoticeLine, Cases) {
  struct Case {
    const char* ident;
    const char* line;
  };
  const Case cases[] = {
      {"@(#)Copyright (C) 2024-2026 Zyvrel developers\tversion.cpp 5.2.6",
       "Copyright (C) 2024-2026 Zyvrel developers"},
      {"@(#)Copyright (C) 2026 X\tf.cpp", "Copyright (C) 2026 X"},
      {"Copyright\t", "Copyright"},
      {"C\t", "C"},
      {"\tC", ""},                       // the first TAB comes before the first C
      {"@(#)Copyright (C) 2026 X", ""},  // no TAB
      {"@(#)no capital c here\tx", ""},  // no C
      {"ab\tCopyright\tx", ""},
      {"xCopy\tright\t", "Copy"},  // up to the first TAB only
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[128] = "junk";
    EXPECT_EQ(CutNoticeLine(c.ident, out, sizeof out), static_cast<int>(strlen(c.line))) << c.ident;
    EXPECT_STREQ(out, c.line) << c.ident;
  }
  char small[6];
  EXPECT_EQ(CutNoticeLine("Copyright\t", small, sizeof small), 5);  // cut to the buffer
  EXPECT_STREQ(small, "Copyr");
}

// Standard error's bytes while fn runs.
template <class F>
std::string CaptureStderr(F fn) {
  fflush(stderr);
  FILE* tmp = tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  fclose(tmp);
  return text;
}

TEST(PrintVersion, SameTextEveryCall) {
  int r1 = -1, r2 = -1;
  const std::string first = CaptureStderr([&] { r1 = PrintVersion(); });
  const std::string second = CaptureStderr([&] { r2 = PrintVersion(); });
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.rfind("Zyvrel ver5.2.6\n  Copyright (C) 2024-2026 Zyvrel developers\n"
                        "  Using Library:\r\n   xxHash: xxHash Library v",
                        0),
            0u)
      << first;
  EXPECT_NE(first.find("\r\n   OpenSSL: OpenSSL "), std::string::npos);
  EXPECT_EQ(first.back(), '\n');
}

TEST(PrintSelfInfo, SameTextEveryCall) {
  int r1 = -1;
  const std::string first = CaptureStderr([&] { r1 = PrintSelfInfo(); });
  const std::string second = CaptureStderr([] { PrintSelfInfo(); });
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.rfind("Zyvrel ver5.2.6 \n    Copyright (C) 2026 Zyvrel developers\n"
                        "    Build: ",
                        0),
            0u)
      << first;
  // Not identified in this process: the digest reads 00.
  EXPECT_NE(first.find("\n    xxh3 : 00\n"), std::string::npos) << first;
}

}  // namespace
}  // namespace zyvrel
