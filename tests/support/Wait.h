// Bounded waiting for tests: never an unbounded hang, never a fixed sleep.
#pragma once

#include <chrono>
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

}  // namespace macshim_test
