// Leak checks shared by every suite: live CF objects per type, semaphores and
// dispatch queues must be back where a test found them, and no object call
// may have been made on something that is not a live object (an
// over-release is a leak check's blind spot otherwise).
#pragma once

#include "Wait.h"

#include <MacPlatform/control/Core.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace macshim_test {

struct LiveCounts {
  std::map<std::string, size_t> objects;
  size_t semaphores = 0;
  size_t queues = 0;
  std::map<std::string, uint64_t> strayCalls;  // by call name, since start-up

  // Live objects of one type (0 when none).
  size_t of(const std::string &type) const {
    auto it = objects.find(type);
    return it == objects.end() ? 0 : it->second;
  }
  bool operator==(const LiveCounts &other) const {
    auto nonzero = [](const std::map<std::string, size_t> &m) {
      std::map<std::string, size_t> out;
      for (const auto &[type, n] : m)
        if (n) out.emplace(type, n);
      return out;
    };
    return semaphores == other.semaphores && queues == other.queues && nonzero(objects) == nonzero(other.objects) &&
           strayCalls == other.strayCalls;
  }
};

inline LiveCounts liveCounts() {
  namespace control = macplatform::control;
  return {control::liveObjectCounts(), control::liveSemaphores(), control::liveQueues(), control::strayObjectCalls()};
}

inline std::string describe(const LiveCounts &c) {
  std::ostringstream out;
  out << "semaphores " << c.semaphores << ", queues " << c.queues << ", objects {";
  for (const auto &[type, n] : c.objects) out << " " << type << ":" << n;
  out << " }";
  if (!c.strayCalls.empty()) {
    out << ", calls on what is not a live object {";
    for (const auto &[call, n] : c.strayCalls) out << " " << call << ":" << n;
    out << " }";
  }
  return out.str();
}

inline void PrintTo(const LiveCounts &c, std::ostream *out) { *out << describe(c); }

// Success once the counts equal `baseline`. Released queues may still be
// finishing their work, so this waits for them, up to `timeout`.
inline ::testing::AssertionResult backToBaseline(const LiveCounts &baseline,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  macplatform::control::waitForQueues(static_cast<uint64_t>(timeout.count()));
  if (eventually([&] { return liveCounts() == baseline; }, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "live counts " << describe(liveCounts()) << " differ from the baseline "
                                       << describe(baseline);
}

// For a fixture that checks its own types only: a member that fails the test
// when an object call was made on something that is not a live object while
// the fixture lived.
class StrayCallCheck {
 public:
  StrayCallCheck() : start_(macplatform::control::strayObjectCalls()) {}
  ~StrayCallCheck() {
    EXPECT_EQ(macplatform::control::strayObjectCalls(), start_) << "object calls on what is not a live object";
  }
  StrayCallCheck(const StrayCallCheck &) = delete;
  StrayCallCheck &operator=(const StrayCallCheck &) = delete;

 private:
  std::map<std::string, uint64_t> start_;
};

// A fixture that resets the platform layer before each test and fails the
// test when anything it made is still alive at the end.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    macplatform::control::reset();
    baseline_ = liveCounts();
  }
  void TearDown() override { EXPECT_TRUE(backToBaseline(baseline_)); }

  LiveCounts baseline_;
};

template <class Param>
class LeakCheckedTestWithParam : public LeakCheckedTest, public ::testing::WithParamInterface<Param> {};

}  // namespace macshim_test
