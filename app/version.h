// The version texts, both on standard error.
#pragma once

namespace zyvrel {

extern const char kVersion[];  // "5.2.6"

// The program's title, "Zyvrel ver5.2.6": the crash reporter's caption and log heading. Made once,
// kept for the life of the process.
const wchar_t* ProgramTitle();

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
