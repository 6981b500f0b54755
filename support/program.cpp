// The program's name and version.
#include "support/program.h"

#include <memory>

#include "support/text.h"

namespace zyvrel {

const char kVersion[] = ZYVREL_VERSION;

const wchar_t* ProgramTitle() {
  static const std::unique_ptr<wchar_t[]> title(U8toW(FmtTmpA("Zyvrel ver%s%s", kVersion, "")));
  return title ? title.get() : L"";
}

}  // namespace zyvrel
