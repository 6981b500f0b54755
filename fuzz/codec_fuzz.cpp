// The UTF-8 / wide codec. Any bytes go to wide text and back unchanged (invalid sequences
// included), measuring agrees with converting, the bounded converters never write past their
// size and always leave whole characters, and any wide text encodes to bytes that are stable
// under a further round trip.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/text.h"
#include "support/text.h"

using namespace zyvrel;
using zyvrel::fuzz::Bytes;

namespace {

std::string ToBytes(const wchar_t* w) {
  const int need = platform::WideToUtf8(w, nullptr, 0);
  FUZZ_REQUIRE(need >= 1);
  std::vector<char> out(static_cast<size_t>(need));
  FUZZ_REQUIRE(platform::WideToUtf8(w, out.data(), need) == need);
  FUZZ_REQUIRE(out[static_cast<size_t>(need) - 1] == 0);
  return std::string(out.data(), static_cast<size_t>(need) - 1);
}

std::wstring ToWide(const std::string& bytes) {
  const int need = platform::Utf8ToWide(bytes.c_str(), nullptr, 0);
  FUZZ_REQUIRE(need >= 1);
  std::vector<wchar_t> out(static_cast<size_t>(need));
  FUZZ_REQUIRE(platform::Utf8ToWide(bytes.c_str(), out.data(), need) == need);
  FUZZ_REQUIRE(out[static_cast<size_t>(need) - 1] == 0);
  // One unit too few does not fit.
  FUZZ_REQUIRE(platform::Utf8ToWide(bytes.c_str(), out.data(), need - 1) == 0 || need == 1);
  return std::wstring(out.data(), static_cast<size_t>(need) - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes -> wide -> bytes is lossless.
  const std::string bytes = Bytes(data, size);
  const std::wstring wide = ToWide(bytes);
  FUZZ_REQUIRE(ToBytes(wide.c_str()) == bytes);
  std::unique_ptr<wchar_t[]> heapWide(U8toW(bytes.c_str()));
  FUZZ_REQUIRE(heapWide && wide == heapWide.get());
  std::unique_ptr<char[]> heapBytes(WtoU8(wide.c_str()));
  FUZZ_REQUIRE(heapBytes && bytes == heapBytes.get());

  // The bounded converters at every small size: terminated within size, a prefix of the whole.
  const int cap = static_cast<int>(bytes.size()) + 2;
  for (int n = 0; n <= cap && n <= 40; ++n) {
    std::vector<wchar_t> w(static_cast<size_t>(n) + 1, L'#');
    const int gotW = U8toWBuf(bytes.c_str(), n ? w.data() : nullptr, n);
    if (n >= 1) {
      FUZZ_REQUIRE(gotW >= 0 && gotW <= n - 1 && w[static_cast<size_t>(gotW)] == 0);
      FUZZ_REQUIRE(wide.compare(0, static_cast<size_t>(gotW), w.data()) == 0);
      FUZZ_REQUIRE(w[static_cast<size_t>(n)] == L'#');
    }
    std::vector<char> b(static_cast<size_t>(n) + 1, '#');
    const int gotB = WtoU8Buf(wide.c_str(), n ? b.data() : nullptr, n);
    if (n >= 1) {
      FUZZ_REQUIRE(gotB >= 0 && gotB <= n - 1 && b[static_cast<size_t>(gotB)] == 0);
      FUZZ_REQUIRE(bytes.compare(0, static_cast<size_t>(gotB), b.data()) == 0);
      FUZZ_REQUIRE(b[static_cast<size_t>(n)] == '#');
      // Whole characters only: the kept bytes decode to a prefix of the wide text.
      const std::wstring kept = ToWide(std::string(b.data(), static_cast<size_t>(gotB)));
      FUZZ_REQUIRE(wide.compare(0, kept.size(), kept) == 0);
    }
  }

  // The input as raw wide units: any values encode, and the result is a fixed point.
  std::vector<wchar_t> units(size / sizeof(wchar_t) + 1, 0);
  std::memcpy(units.data(), data, size / sizeof(wchar_t) * sizeof(wchar_t));
  const std::string encoded = ToBytes(units.data());
  FUZZ_REQUIRE(ToBytes(ToWide(encoded).c_str()) == encoded);
  return 0;
}
