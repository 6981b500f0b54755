// The program's name and version as the whole process shows them: in the version texts, the
// crash reporter's caption and the log heading.
#pragma once

namespace zyvrel {

extern const char kVersion[];  // "5.2.6"

// The program's title, "Zyvrel ver5.2.6". Made once, kept for the life of the process.
const wchar_t* ProgramTitle();

}  // namespace zyvrel
