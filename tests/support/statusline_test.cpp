// The status line's column widths, as the C library's UTF-8 tables give them.
#include "support/statusline.h"

#include <gtest/gtest.h>

#include <string>

namespace zyvrel {
namespace {

struct WidthCase {
  const char* what;
  char32_t c;
  int columns;
};

TEST(CharColumns, TakesTheLibrarysWidths) {
  const WidthCase cases[] = {
      {"ASCII letter", U'A', 1},
      {"space", U' ', 1},
      {"Latin e with acute", U'\u00E9', 1},
      {"ellipsis", U'\u2026', 1},
      {"CJK ideograph", U'\u4E00', 2},
      {"Hangul syllable", U'\uAC00', 2},
      {"ideographic space", U'\u3000', 2},
      {"fullwidth A", U'\uFF21', 2},
      {"rocket", U'\U0001F680', 2},
      {"man (emoji)", U'\U0001F468', 2},
      {"skin tone modifier", U'\U0001F3FB', 2},
      {"CJK extension B", U'\U00020000', 2},
      {"combining acute", U'\u0301', 0},
      {"zero width joiner", U'\u200D', 0},
      {"variation selector 16", U'\uFE0F', 0},
      {"bell", U'\a', 0},
      {"escape", U'\x1B', 0},
      {"delete", U'\x7F', 0},
      {"C1 control", U'\u009B', 0},
      {"byte that is not UTF-8", char32_t{0xDCFF}, 1},
  };
  for (const WidthCase& c : cases) EXPECT_EQ(CharColumns(c.c), c.columns) << c.what;
}

struct TextCase {
  const wchar_t* text;
  int columns;
};

TEST(TextColumns, AddsTheCharactersWidths) {
  const TextCase cases[] = {
      {L"", 0},
      {L"name.txt", 8},
      {L"\u65E5\u672C\u8A9E.txt", 10},
      {L"\U0001F680launch", 8},
      {L"e\u0301te\u0301", 3},
      // A family as the library sees it: three emoji joined, each two columns; terminals that
      // draw the sequence as one picture show less, never more.
      {L"\U0001F468\u200D\U0001F469\u200D\U0001F467", 6},
      {L"\u2764\uFE0F", 1},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(TextColumns(c.text), c.columns) << "text #" << (&c - cases);
}

}  // namespace
}  // namespace zyvrel
