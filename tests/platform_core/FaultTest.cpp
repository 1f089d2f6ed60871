// Failure injection by call name, call counts and reset hooks.
#include "LeakCheck.h"

#include <MacPlatform/control/Core.h>

#include <thread>
#include <vector>

// The layer's internal interface for producers and areas.
#include "core/Faults.h"

namespace {

namespace control = macplatform::control;
using macplatform::injectedFailure;

struct Injection {
  const char *name;
  int times;
  std::vector<bool> fails;  // per successive call
};

class FailCall : public ::testing::TestWithParam<Injection> {
 protected:
  void SetUp() override { control::reset(); }
  void TearDown() override { control::reset(); }
};

TEST_P(FailCall, FailsForTheGivenNumberOfCalls) {
  const Injection &c = GetParam();
  control::failCall("test_call", -7, c.times);
  for (size_t i = 0; i < c.fails.size(); ++i) {
    int32_t status = 0;
    EXPECT_EQ(injectedFailure("test_call", &status), c.fails[i]) << "call " << i;
    EXPECT_EQ(status, c.fails[i] ? -7 : 0);
  }
  EXPECT_EQ(control::callCount("test_call"), c.fails.size());
  EXPECT_FALSE(injectedFailure("another_call", nullptr));
}

INSTANTIATE_TEST_SUITE_P(Table, FailCall,
                         ::testing::Values(Injection{"Once", 1, {true, false, false}},
                                           Injection{"Twice", 2, {true, true, false}},
                                           Injection{"Forever", -1, {true, true, true, true}},
                                           Injection{"ZeroClears", 0, {false, false}}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Faults, ClearAndResetEndInjectionAndCounts) {
  control::reset();
  control::failCall("a_call", 1);
  control::failCall("b_call", 2);
  control::clearFailure("a_call");
  EXPECT_FALSE(injectedFailure("a_call", nullptr));
  EXPECT_TRUE(injectedFailure("b_call", nullptr));
  control::failCall("b_call", 3, 1);  // a new injection replaces the old
  int32_t status = 0;
  EXPECT_TRUE(injectedFailure("b_call", &status));
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(injectedFailure("b_call", nullptr));
  control::failCall("a_call", 1);
  control::clearFailures();
  EXPECT_FALSE(injectedFailure("a_call", nullptr));
  EXPECT_EQ(control::callCount("b_call"), 3u);
  control::failCall("a_call", 1);
  control::reset();
  EXPECT_FALSE(injectedFailure("a_call", nullptr));
  EXPECT_EQ(control::callCount("a_call"), 1u);
  EXPECT_EQ(control::callCount("b_call"), 0u);
  EXPECT_EQ(control::callCount("never_called"), 0u);
  EXPECT_FALSE(injectedFailure(nullptr, nullptr));
}

TEST(Faults, LimitedInjectionFailsExactlyThatOftenAcrossThreads) {
  control::reset();
  control::failCall("contended", 5, 100);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (injectedFailure("contended", nullptr)) ++failures;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 100);
  EXPECT_EQ(control::callCount("contended"), 2000u);
  control::reset();
}

TEST(Faults, ResetRunsHooksInRegistrationOrder) {
  // Hooks cannot be removed: register once per process, log per test.
  static std::vector<int> *order = nullptr;
  static const bool registered = [] {
    macplatform::registerResetHook([] {
      if (order) order->push_back(1);
    });
    macplatform::registerResetHook([] {
      if (order) order->push_back(2);
    });
    macplatform::registerResetHook(nullptr);
    return true;
  }();
  ASSERT_TRUE(registered);
  std::vector<int> seen;
  order = &seen;
  control::reset();
  order = nullptr;
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
