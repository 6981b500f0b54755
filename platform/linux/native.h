// Linux back end, internal: wide paths to the kernel's bytes.
#pragma once

#include <climits>

#include "platform/text.h"

namespace zyvrel::platform {

// A path in the kernel's bytes, held on the caller's stack.
struct NativePath {
  char bytes[PATH_MAX];
  bool ok = false;
  int err = 0;  // ENAMETOOLONG when the path does not fit what the kernel accepts

  explicit NativePath(const wchar_t* path);
};

}  // namespace zyvrel::platform
