// The check mode: sums files in (app/sums.h reads them), one verdict per listed file out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/sums.h"
#include "engine/hashjob.h"
#include "engine/walker.h"

namespace zyvrel {

// Checks every sums file from options.firstFile on (none: standard input) with up to `jobs`
// workers; returns the exit code (0 when every listed file matched, else 1).
int RunCheck(const CmdOptions& options, unsigned jobs, int argc, const wchar_t* const* argv);

}  // namespace zyvrel
