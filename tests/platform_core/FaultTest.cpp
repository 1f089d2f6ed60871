// Failure injection and slowed calls by call name, call counts and reset
// hooks.
#include "LeakCheck.h"

#include <MacPlatform/control/Core.h>

#include <chrono>
#include <thread>
#include <vector>

// The layer's internal interface for producers and areas.
#include "core/Faults.h"

namespace {

namespace control = macplatform::control;
using macplatform::injectedFailure;

// Tests failure injection keyed by call name: control::failCall arms a status and a number of
// calls to fail, delayCall arms a sleep, and injectedFailure, the producer-side check, counts the
// call, sleeps if slowed, then reports whether this call fails and writes the status.
// clearFailure, clearFailures and reset disarm injections and delays; reset also zeroes call
// counts and runs registered hooks in registration order. Tests reset first so counts and
// injections from earlier tests do not carry over. An unknown call name ends the process instead
// of being ignored.
struct Injection {
  const char *name;
  int times;
  std::vector<bool> fails;  // per successive call
};

class FailCall : public ::testing::TestWithParam<Injection> {
 protected:
  // Resetting at both ends means every table row starts and leaves with no injection and zero
  // counts.
  void SetUp() override { control::reset(); }
  void TearDown() override { control::reset(); }
};

TEST_P(FailCall, FailsForTheGivenNumberOfCalls) {
  const Injection &c = GetParam();
  // times comes from the row: -1 keeps failing, 0 arms nothing.
  control::failCall("CGEventPost", -7, c.times);
  for (size_t i = 0; i < c.fails.size(); ++i) {
    int32_t status = 0;
    // The status is written only on failure, so it stays 0 otherwise, as the next line checks.
    EXPECT_EQ(injectedFailure("CGEventPost", &status), c.fails[i]) << "call " << i;
    EXPECT_EQ(status, c.fails[i] ? -7 : 0);
  }
  // Every check is counted, whether or not it failed.
  EXPECT_EQ(control::callCount("CGEventPost"), c.fails.size());
  // Injection is per name: a different call is untouched.
  EXPECT_FALSE(injectedFailure("CGEventSourceCreate", nullptr));
}

// The last argument names each case after its name field, giving test names such as
// Table/FailCall.FailsForTheGivenNumberOfCalls/Twice.
INSTANTIATE_TEST_SUITE_P(Table, FailCall,
                         ::testing::Values(Injection{"Once", 1, {true, false, false}},
                                           Injection{"Twice", 2, {true, true, false}},
                                           Injection{"Forever", -1, {true, true, true, true}},
                                           Injection{"ZeroClears", 0, {false, false}}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Faults, ClearAndResetEndInjectionAndCounts) {
  control::reset();
  // With no count given, the injection keeps failing until it is cleared or replaced, as
  // IOSurfaceUnlock shows below.
  control::failCall("IOSurfaceLock", 1);
  control::failCall("IOSurfaceUnlock", 2);
  control::clearFailure("IOSurfaceLock");
  EXPECT_FALSE(injectedFailure("IOSurfaceLock", nullptr));
  EXPECT_TRUE(injectedFailure("IOSurfaceUnlock", nullptr));
  control::failCall("IOSurfaceUnlock", 3, 1);  // a new injection replaces the old
  int32_t status = 0;
  EXPECT_TRUE(injectedFailure("IOSurfaceUnlock", &status));
  EXPECT_EQ(status, 3);
  // The replacing injection allowed one call, so the next call passes.
  EXPECT_FALSE(injectedFailure("IOSurfaceUnlock", nullptr));
  control::failCall("IOSurfaceLock", 1);
  control::clearFailures();
  EXPECT_FALSE(injectedFailure("IOSurfaceLock", nullptr));
  // Three checks of IOSurfaceUnlock so far: clearFailures ends injections but keeps counts.
  EXPECT_EQ(control::callCount("IOSurfaceUnlock"), 3u);
  control::failCall("IOSurfaceLock", 1);
  control::reset();
  EXPECT_FALSE(injectedFailure("IOSurfaceLock", nullptr));
  // reset zeroed the counts; this 1 is the check on the line above.
  EXPECT_EQ(control::callCount("IOSurfaceLock"), 1u);
  EXPECT_EQ(control::callCount("IOSurfaceUnlock"), 0u);
  EXPECT_EQ(control::callCount("CFUserNotificationDisplayAlert"), 0u);
  // A null name is not fatal and never fails.
  EXPECT_FALSE(injectedFailure(nullptr, nullptr));
}

TEST(Faults, LimitedInjectionFailsExactlyThatOftenAcrossThreads) {
  control::reset();
  // 100 failures shared by 4 threads of 500 calls each: the limit must hold exactly under
  // contention.
  control::failCall("semaphore_signal", 5, 100);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (injectedFailure("semaphore_signal", nullptr)) ++failures;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 100);
  // 4 times 500 is 2000; every call is counted, failing or not.
  EXPECT_EQ(control::callCount("semaphore_signal"), 2000u);
  control::reset();
}

// A misspelt name must not pass as a call that never fails.
TEST(Faults, UnknownCallNamesAreRefusedLoudly) {
  // The threadsafe style re-runs the test binary for each death check instead of forking a process
  // that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message quotes the rejected name.
  EXPECT_DEATH(control::failCall("CGDisplayStreamStrat", 1), "\"CGDisplayStreamStrat\" is not an injectable call");
  // Names are case-sensitive, so the lower-case form is refused.
  EXPECT_DEATH(control::delayCall("cgdisplaystreamstop", 10), "is not an injectable call");
  // Names that carry a property key are checked with the key as well; a known key passes and an
  // unknown one does not, as the two lines at the end show.
  EXPECT_DEATH(control::callCount("VTSessionSetProperty:kVTCompressionPropertyKey_Bitrate"),
               "is not an injectable call");
  EXPECT_DEATH(control::clearFailure(""), "is not an injectable call");
  EXPECT_DEATH(injectedFailure("no_such_call", nullptr), "is not an injectable call");
  EXPECT_TRUE(macplatform::injectableCall("VTSessionSetProperty:kVTCompressionPropertyKey_AverageBitRate"));
  EXPECT_FALSE(macplatform::injectableCall("VTSessionSetProperty:kVTCompressionPropertyKey_Unknown"));
}

TEST(Faults, SlowedCallsSleepFirstThenFailAsInjected) {
  using Clock = std::chrono::steady_clock;
  control::reset();
  // The first two calls sleep 60 ms and the first one fails: call 0 is slow and fails, call 1 is
  // slow and passes, call 2 is neither.
  control::delayCall("semaphore_wait", 60, 2);
  control::failCall("semaphore_wait", 9, 1);
  std::vector<std::chrono::milliseconds> took;
  std::vector<bool> failed;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    int32_t status = 0;
    failed.push_back(injectedFailure("semaphore_wait", &status));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  }
  EXPECT_EQ(failed, (std::vector<bool>{true, false, false}));
  EXPECT_GE(took[0].count(), 60);
  EXPECT_GE(took[1].count(), 60);
  EXPECT_LT(took[2].count(), 60);
  EXPECT_EQ(control::callCount("semaphore_wait"), 3u);
  // A slowed call is counted before it sleeps, so a test can see it under way.
  control::delayCall("semaphore_wait", 1000, 1);
  std::atomic<bool> returned{false};
  std::thread slow([&] {
    injectedFailure("semaphore_wait", nullptr);
    returned = true;
  });
  // The count reaches 4 while the thread is still in its 1000 ms sleep, so returned is still
  // false.
  EXPECT_TRUE(macshim_test::eventually([] { return control::callCount("semaphore_wait") == 4; }));
  EXPECT_FALSE(returned.load());
  slow.join();
  // Cleared by clearFailure, clearFailures and reset alike.
  for (int how = 0; how < 3; ++how) {
    // A 10 s delay with no count; if a clearing path missed it, the call below would take far
    // longer than the 5 s allowed.
    control::delayCall("semaphore_wait", 10'000);
    if (how == 0) control::clearFailure("semaphore_wait");
    if (how == 1) control::clearFailures();
    if (how == 2) control::reset();
    const auto start = Clock::now();
    EXPECT_FALSE(injectedFailure("semaphore_wait", nullptr));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << how;
  }
}

TEST(Faults, ResetRunsHooksInRegistrationOrder) {
  // Hooks cannot be removed: register once per process, log per test.
  static std::vector<int> *order = nullptr;
  // A function-local static runs the lambda once per process however many times this test runs.
  static const bool registered = [] {
    macplatform::registerResetHook([] {
      if (order) order->push_back(1);
    });
    macplatform::registerResetHook([] {
      if (order) order->push_back(2);
    });
    // A null hook is accepted, and since only 1 and 2 are logged it is never called.
    macplatform::registerResetHook(nullptr);
    return true;
  }();
  ASSERT_TRUE(registered);
  std::vector<int> seen;
  order = &seen;
  control::reset();
  // Cleared before seen goes out of scope, because the hooks stay registered and later resets run
  // them too.
  order = nullptr;
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
