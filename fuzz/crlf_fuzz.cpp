// ToCrLf on any text and any output size: never past size, always terminated, never more than
// size source bytes read, and with the size OutMsg passes (2 x len + 1) exactly the text with
// every bare LF turned into CR LF.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "support/console.h"

using namespace zyvrel;

namespace {

std::string Expected(const std::string& src) {
  std::string out;
  char prev = 0;
  for (char c : src) {
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    prev = c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output size (also 0 and past twice the text).
  const int sizeArg = (data[0] | data[1] << 8) % 1024 - 4;
  const std::string src = fuzz::Bytes(data + 2, size - 2);
  const int len = static_cast<int>(src.size());

  // The whole conversion.
  std::vector<char> whole(2 * static_cast<size_t>(len) + 2, '#');
  const int n = ToCrLf(src.c_str(), whole.data(), 2 * len + 1);
  const std::string want = Expected(src);
  FUZZ_REQUIRE(n == static_cast<int>(want.size()));
  FUZZ_REQUIRE(std::memcmp(whole.data(), want.data(), want.size()) == 0 && whole[n] == 0);

  // A cut one: a prefix of the whole, except that a CR that no longer fits leaves its LF bare.
  // The source is given without a terminator within reach beyond `size` bytes.
  const size_t room = sizeArg > 0 ? static_cast<size_t>(sizeArg) : 0;
  std::vector<char> source(src.begin(), src.end());
  source.resize(std::max(source.size(), room) + 1, 'x');
  source[src.size()] = 0;
  std::vector<char> out(room + 1, '#');
  const int got = ToCrLf(source.data(), out.data(), sizeArg);
  if (sizeArg <= 0) {
    FUZZ_REQUIRE(got == 0 && out[0] == '#');
    return 0;
  }
  FUZZ_REQUIRE(got >= 0 && got <= sizeArg - 1 && out[static_cast<size_t>(got)] == 0);
  FUZZ_REQUIRE(out[room] == '#');
  if (got > 0) {
    FUZZ_REQUIRE(std::memcmp(out.data(), want.data(), static_cast<size_t>(got) - 1) == 0);
    const char last = out[static_cast<size_t>(got) - 1];
    FUZZ_REQUIRE(last == want[static_cast<size_t>(got) - 1] || last == '\n');
  }
  return 0;
}
