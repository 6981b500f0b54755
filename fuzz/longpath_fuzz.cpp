// AddLongPathPrefix on any text, into another buffer and in place: the same result both ways,
// display index 0, 4 or 7, the prefix the path's form asks for, and never more than 32767
// characters. The first input byte repeats the rest, to reach the length limit.
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "support/console.h"

using namespace zyvrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::wstring piece = fuzz::Wide(fuzz::Bytes(data + 1, size - 1));
  std::wstring src;
  const int repeat = data[0] & 0x80 ? 1 + (data[0] & 0x7F) * 300 : 1;
  for (int i = 0; i < repeat && src.size() < 40000; ++i) src += piece;
  constexpr size_t kMax = 32767;
  constexpr size_t kBuf = kMax + 8;
  if (src.size() + 8 > kBuf) src.resize(kBuf - 8);  // in place needs room for the prefix

  std::vector<wchar_t> other(kBuf + 1, L'#');
  const int index = AddLongPathPrefix(src.c_str(), other.data());
  std::vector<wchar_t> same(kBuf + 1, L'#');
  wmemcpy(same.data(), src.c_str(), src.size() + 1);
  FUZZ_REQUIRE(AddLongPathPrefix(same.data(), same.data()) == index);
  const std::wstring out(other.data());
  FUZZ_REQUIRE(out == same.data());
  FUZZ_REQUIRE(out.size() <= kMax);
  FUZZ_REQUIRE(other[kBuf] == L'#' && same[kBuf] == L'#');

  std::wstring want;
  if (src.compare(0, 4, L"\\\\?\\") == 0) {
    FUZZ_REQUIRE(index == 0);
    want = src.substr(0, kMax);
  } else if (!src.empty() && src[0] == L'\\') {
    FUZZ_REQUIRE(index == 7);
    want = (L"\\\\?\\UNC" + src.substr(1)).substr(0, kMax);
  } else {
    FUZZ_REQUIRE(index == 4);
    want = (L"\\\\?\\" + src).substr(0, kMax);
  }
  FUZZ_REQUIRE(out == want);
  return 0;
}
