// The new handler: a worker's failed allocations always throw, at the same time as the others'
// and again and again; any other thread's throw while the one reserve lasts, and end the process
// with exit code 1 once it is spent.
#include "support/outofmemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <new>
#include <thread>
#include <vector>

#include "child_process.h"

namespace zyvrel {
namespace {

using testing::RunInChild;

// What operator new does when malloc fails: call the handler. True when it threw.
bool RunOut() {
  try {
    std::get_new_handler()();
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -status;
}

TEST(OutOfMemoryHandler, WorkersRunOutTogetherAndGoOn) {
  const int status = RunInChild([] {
    InstallOutOfMemoryHandler();
    constexpr int kThreads = 4;
    constexpr int kTimes = 3;
    std::barrier together(kThreads);
    std::atomic<int> thrown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ThrowOnOutOfMemory throws;
        for (int n = 0; n < kTimes; ++n) {
          together.arrive_and_wait();
          thrown += RunOut();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // The reserve is untouched by the workers' failures.
    thrown += RunOut();
    return thrown == kThreads * kTimes + 1 ? 0 : 2;
  });
  EXPECT_EQ(ExitCode(status), 0);
}

TEST(OutOfMemoryHandler, WithoutReserveTheProcessEndsWithOne) {
  struct Case {
    const char* what;
    int (*body)();
    int code;
  };
  const Case cases[] = {
      {"main thread: spent, taken back, spent again, then none",
       [] {
         if (!RunOut()) return 3;
         RefillMemoryReserve();
         if (!RunOut()) return 4;
         RunOut();
         return 0;
       },
       1},
      {"a thread that is not a worker spends it, the main thread has none",
       [] {
         bool thrown = false;
         std::thread t([&] { thrown = RunOut(); });
         t.join();
         if (!thrown) return 3;
         RunOut();
         return 0;
       },
       1},
      {"a worker after its scope, with the reserve spent",
       [] {
         if (!RunOut()) return 3;
         std::thread t([] {
           { ThrowOnOutOfMemory throws; }
           RunOut();
         });
         t.join();
         return 0;
       },
       1},
  };
  for (const Case& c : cases) {
    const int status = RunInChild([&c] {
      InstallOutOfMemoryHandler();
      return c.body();
    });
    EXPECT_EQ(ExitCode(status), c.code) << c.what;
  }
}

}  // namespace
}  // namespace zyvrel
