// The audit mode (--audit=SUMS): the arguments walked as a hash run walks them, and every file
// found compared with the manifests: matched, changed, new, missing, moved or failed.
#pragma once

#include <functional>

#include "app/cmdline.h"
#include "engine/events.h"
#include "engine/hashjob.h"

namespace zyvrel {

class ParallelHasher;

// Walks the run's arguments as a hash run does: the walk's events go to `walk`; standard input
// and the streams named among them are hashed with `algo` on this thread, once what `parallel`
// (null: no workers) holds is passed on, and their results go to `results`.
using AuditWalk = std::function<void(HashJob& job, WalkSink& walk, WalkSink& results,
                                     ParallelHasher* parallel, HashAlgo algo)>;

// Audits the walk against options.audits with up to `jobs` workers; returns the exit code: 0
// when every file matched, 1 when any differs or fails, or a manifest cannot be read.
int RunAudit(const CmdOptions& options, unsigned jobs, const AuditWalk& walk);

}  // namespace zyvrel
