// Running out of memory: the new handler that turns a failed allocation into std::bad_alloc with
// room left to throw it and to say so, and the one line that ends a run that cannot go on.
#pragma once

namespace zyvrel {

// Keeps a small reserve and installs the new handler; first thing in main, before anything
// allocates. A failed allocation then frees the reserve and throws std::bad_alloc, so the
// exception and the message that follows have memory to use; with the reserve already spent it
// writes the line and ends the process with exit code 1 (no crash report either way). A
// ThrowOnOutOfMemory thread neither takes the reserve nor ends the process.
void InstallOutOfMemoryHandler();
// Takes the reserve again after a std::bad_alloc was handled and the run goes on.
void RefillMemoryReserve();
// "zyvrel: out of memory" on standard error, on a line of its own, without allocating.
void ReportOutOfMemory();

// While this lives, every failed allocation of the thread that made it throws std::bad_alloc,
// reserve or not: for a thread that handles the failure without allocating again (a worker that
// marks its file as failed for lack of memory), so that it goes on with the next one. A reserve
// would not serve it: what one thread frees, another may take first. The exception itself needs
// no heap (the C++ runtime keeps an emergency pool for it).
class ThrowOnOutOfMemory {
 public:
  ThrowOnOutOfMemory();
  ~ThrowOnOutOfMemory();
  ThrowOnOutOfMemory(const ThrowOnOutOfMemory&) = delete;
  ThrowOnOutOfMemory& operator=(const ThrowOnOutOfMemory&) = delete;
};

}  // namespace zyvrel
