// The version texts.
#include "app/version.h"

#include "app/console.h"

namespace zyvrel {

const char kVersion[] = ZYVREL_VERSION;

int PrintVersion() {
  ErrMsg(L"Zyvrel ver%s%s\n", kVersion, "");
  return 0;
}

int PrintSelfInfo() {
  ErrMsg(L"Zyvrel ver%s %s\n", kVersion, "");
  return 0;
}

}  // namespace zyvrel
