// Unit tests of the Win32 back end, run under Wine.
#include <gtest/gtest.h>
#include <windows.h>

int Placeholder() {
  return 0;
}

TEST(Win32, Placeholder) {
  EXPECT_EQ(Placeholder(), 0);
}
