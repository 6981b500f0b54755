// Running out of memory: the new handler that turns a failed allocation into std::bad_alloc with
// room left to throw it and to say so, and the one line that ends a run that cannot go on.
#pragma once

namespace zyvrel {

// Keeps a small reserve and installs the new handler; first thing in main, before anything
// allocates. A failed allocation then frees the reserve and throws std::bad_alloc, so the
// exception and the message that follows have memory to use; with the reserve already spent it
// writes the line and ends the process with exit code 1 (no crash report either way).
void InstallOutOfMemoryHandler();
// Takes the reserve again after a std::bad_alloc was handled and the run goes on.
void RefillMemoryReserve();
// "zyvrel: out of memory" on standard error, on a line of its own, without allocating.
void ReportOutOfMemory();

}  // namespace zyvrel
