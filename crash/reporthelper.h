// The report helper: the question to the user, the upload on Yes and the folder window run in a
// fresh process started from the executable, never in the crashed one, so a crash inside the
// allocator or with a lock held cannot hang the report.
#pragma once

namespace zyvrel {

// Starts the helper process and waits for it to end. Signal context (fork/exec/wait only; the
// arguments are prepared by PrepareReportHelper).
void RunReportHelper();
// Prepares, in normal context, everything RunReportHelper needs (executable path, arguments).
void PrepareReportHelper();

// True when this process was started as the report helper (decided from argv only).
bool IsReportHelper(int argc, char** argv);
// The helper's work: question (only when the executable's signature verifies), upload on Yes,
// folder window. Returns the process's exit code.
int ReportHelperMain(int argc, char** argv);

}  // namespace zyvrel
