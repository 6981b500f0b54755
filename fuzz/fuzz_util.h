// Shared by the fuzz targets: taking the input apart and stopping at the first broken promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/text.h"

namespace zyvrel::fuzz {

// Stops the run with a message when a promise does not hold; libFuzzer keeps the input.
#define FUZZ_REQUIRE(cond)                                                    \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

// The input as bytes up to its first zero (the C string a caller would pass).
inline std::string Bytes(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  return s.substr(0, s.find('\0'));
}

// The input cut at every zero byte: the parts, in order (empty ones kept).
inline std::vector<std::string> Split(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

// Bytes as wide text through the lossless codec (every byte string has a wide form).
inline std::wstring Wide(const std::string& bytes) {
  std::unique_ptr<wchar_t[]> w(U8toW(bytes.c_str()));
  FUZZ_REQUIRE(w != nullptr);
  return w.get();
}

}  // namespace zyvrel::fuzz
