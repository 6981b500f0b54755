// The progress display: when standard error is a terminal, a thread of its own looks at the
// hashing threads' counters ten times a second and, once the run has lasted a second, draws one
// line there: the file whose result comes next, how far it is, the throughput and the time
// left, and for a run of several files how many are done. The hashing threads never wait for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/progress.h"

namespace zyvrel {

// The line for one look at the board. rate: the run's bytes per second lately (0: not known);
// width: the terminal's columns. The line is at most width - 1 columns wide (a line that filled
// the last column would wrap on some terminals); *columns says how wide it is.
std::wstring ProgressLine(const ProgressView& view, double rate, int width, int* columns);

class ProgressDisplay {
 public:
  // A display of `jobs` jobs' counters; it draws only where standard error is a terminal and
  // `wanted` (no --no_progress), else board() is null and nothing happens.
  ProgressDisplay(size_t jobs, bool wanted);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Where the jobs count, or null when nothing is shown.
  ProgressBoard* board() { return board_.get(); }
  // Stops drawing and takes the line away; the run's last lines follow.
  void Stop();

 private:
  void Run();

  std::unique_ptr<ProgressBoard> board_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zyvrel
