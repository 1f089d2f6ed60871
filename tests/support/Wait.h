// Bounded waiting for tests: never an unbounded hang. A test waits for the
// condition it needs, not for a time that usually suffices; a sleep is left
// only where time itself is what the test needs to pass (a worker's or a
// caller's pace, a handler or a teardown made slow on purpose).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace macshim_test {

// Polls `condition` until it holds or `timeout` passes; the last answer.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True while thread `tid` of this process sleeps in the kernel (on a lock,
// a semaphore, a condition): a thread that was started to block has got
// there.
inline bool threadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold any.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace macshim_test
