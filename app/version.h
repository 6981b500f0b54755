// The version texts, both on standard error.
#pragma once

#include "support/program.h"

namespace zyvrel {

// "Zyvrel ver5.2.6", the notice line and the credit block of the libraries carried. Returns 0.
int PrintVersion();
// The name and version, the notice line, the build date, the executable's XXH3 digest and the
// compiler's version. Returns 0.
int PrintSelfInfo();

// Cuts the notice out of an identification string: from its first "C" up to its first TAB,
// when both exist in that order, into out (size bytes). Otherwise out is left empty. Returns
// the length.
int CutNoticeLine(const char* ident, char* out, int size);

}  // namespace zyvrel
