// Win32 back end: handle values as the platform interface carries them.
#pragma once

#include <windows.h>

#include <cstdint>

namespace zyvrel::platform {

inline HANDLE AsHandle(intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
inline intptr_t AsValue(HANDLE h) {
  return reinterpret_cast<intptr_t>(h);
}

}  // namespace zyvrel::platform
