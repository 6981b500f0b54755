// The report's base64url encoder (crash/upload.h): any bytes encode to the alphabet A-Z a-z
// 0-9 '-' '_' without "=" fill, 4 characters for every 3 bytes and 2 or 3 for a last 1 or 2,
// terminated, never past 4 * ceil(n / 3) + 1 bytes, and decode back to the same bytes. Built only
// while crash/upload.h declares Base64Url (fuzz/CMakeLists.txt looks for it).
#include <cstdint>
#include <string>
#include <vector>

#include "crash/upload.h"
#include "fuzz/fuzz_util.h"

using namespace zyvrel;

namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  std::vector<char> out(4 * ((size + 2) / 3) + 1);  // the room the encoder asks for, exactly
  const int len = Base64Url(data, n, out.data());
  FUZZ_REQUIRE(len == static_cast<int>((4 * size + 2) / 3));
  FUZZ_REQUIRE(out[static_cast<size_t>(len)] == 0);
  const std::string text(out.data(), static_cast<size_t>(len));

  std::string back;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = Value(c);
    FUZZ_REQUIRE(v >= 0);
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      back += static_cast<char>(bits >> count & 0xFF);
    }
  }
  FUZZ_REQUIRE(back == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
