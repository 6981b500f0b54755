// The run driver: command line to exit code.
#pragma once

namespace zyvrel {

// argv[0] is the program. Returns the exit code: 0 after a run (whatever failed in it), after
// --ver or --self and after the key wait; -1 after a usage error or a bare start from a shell.
int RunMain(int argc, const wchar_t* const* argv);

}  // namespace zyvrel
