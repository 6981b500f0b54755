// The progress line fits the terminal whatever the file's name holds.
#include "app/progress.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/statusline.h"

namespace zyvrel {
namespace {

TEST(ProgressLine, WideNamesStayInsideTheWidth) {
  // Built by appending: GCC 12 warns falsely about strings joined with operator+.
  auto joined = [](std::initializer_list<std::wstring> parts) {
    std::wstring text;
    for (const std::wstring& part : parts) text.append(part);
    return text;
  };
  const std::wstring names[] = {
      std::wstring(60, L'a'),
      std::wstring(60, L'\u4E00'),
      joined({std::wstring(30, L'x'), std::wstring(40, L'\U0001F680')}),
      joined({L"caf", std::wstring(50, L'e'), L"\u0301", std::wstring(20, L'\u00E9')}),
      joined({std::wstring(25, L'\u0301'), L"\U0001F468\u200D\U0001F469\u200D\U0001F467"}),
  };
  for (const std::wstring& name : names) {
    for (int width : {20, 40, 41, 80}) {
      ProgressView view;
      view.active = true;
      view.name = name;
      view.size = 1 << 30;
      view.done = 1 << 29;
      int columns = -1;
      const std::wstring line = ProgressLine(view, 1e8, width, &columns);
      EXPECT_LE(columns, width - 1) << width;
      EXPECT_EQ(columns, TextColumns(line)) << width;
      // A cut name keeps its end behind an ellipsis, never a mark without its character.
      if (line.find(L'\u2026') == 0) {
        EXPECT_NE(CharColumns(static_cast<char32_t>(line[1])), 0) << width;
      }
    }
  }
}

}  // namespace
}  // namespace zyvrel
