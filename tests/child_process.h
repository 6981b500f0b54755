// Runs a test body in a forked child, for code that ends the process or changes it for good
// (fatal signals, once-per-process start-up). The child never returns into the test runner.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zyvrel::testing {

// Forks, runs body in the child and ends the child with body's result as its exit code (core
// dumps off). Returns the child's wait status, or -1 when it could not be started.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// Exit code 0 of a child.
inline bool ExitedClean(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zyvrel::testing
