// Mach semaphores as wake-all events without memory; error texts; clocks.
#include "LeakCheck.h"

#include <MacPlatform/control/Core.h>
#include <darwin/time.h>
#include <mach/mach.h>

#include <atomic>
#include <algorithm>
#include <ctime>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace control = macplatform::control;
using macshim_test::eventually;
using macshim_test::LeakCheckedTest;

// Tests Mach semaphores used as wake-up events: signal is expected to wake the oldest waiter,
// signal_all those waiting at that moment, and a wake with nobody waiting to be lost rather than
// stored. The Semaphore fixture creates one semaphore per test, and startWaiter puts a thread into
// a timed wait, using control::semaphoreWaiters to learn when it is blocked before the test
// signals; resultOf then collects that waiter's status within a time bound. Further tests cover
// destroy, injected failures, a race between wakes and destroy, argument refusals,
// mach_error_string texts, and the uptime clock the control layer can advance.
constexpr mach_timespec_t kLong = {10, 0};
// 50 ms: long enough to show that a wait does not succeed, short enough to keep the tests quick.
constexpr mach_timespec_t kShort = {0, 50 * 1000 * 1000};

class Semaphore : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    // Initial value 0, so no wait can succeed until a wake.
    ASSERT_EQ(semaphore_create(mach_task_self(), &sem_, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
    ASSERT_NE(sem_, MACH_PORT_NULL);
  }
  void TearDown() override {
    // Releases any waiter a failed expectation left behind before joining.
    if (sem_ != MACH_PORT_NULL) semaphore_destroy(mach_task_self(), sem_);
    // Destroy comes first so waiters return KERN_TERMINATED; joining first could block each for up
    // to kLong, 10 s.
    for (auto &w : waiters_)
      if (w.valid()) w.wait();
    LeakCheckedTest::TearDown();
  }
  // Starts a thread in a long timed wait and returns once it is waiting.
  void startWaiter() {
    size_t before = control::semaphoreWaiters(sem_);
    // The handle is captured by value so the thread never reads sem_, which a test may set to
    // MACH_PORT_NULL.
    waiters_.push_back(std::async(std::launch::async, [s = sem_] { return semaphore_timedwait(s, kLong); }));
    // Seeing the waiter count rise proves the new thread is inside the wait, so a following signal
    // cannot fire before it and be lost.
    ASSERT_TRUE(eventually([&] { return control::semaphoreWaiters(sem_) == before + 1; }));
  }
  kern_return_t resultOf(size_t i) {
    // -1 marks a waiter still blocked after 5 s, so a hang fails the expectation instead of
    // hanging the run.
    if (waiters_[i].wait_for(std::chrono::seconds(5)) != std::future_status::ready) return -1;
    return waiters_[i].get();
  }

  // A test that destroys the semaphore sets this to MACH_PORT_NULL so TearDown skips the destroy.
  semaphore_t sem_ = MACH_PORT_NULL;
  std::vector<std::future<kern_return_t>> waiters_;
};

TEST_F(Semaphore, SignalAllReleasesExactlyTheThreadsWaitingThen) {
  for (int i = 0; i < 3; ++i) startWaiter();
  ASSERT_EQ(semaphore_signal_all(sem_), KERN_SUCCESS);
  // Starts before the released threads have even run: must not pass.
  EXPECT_EQ(semaphore_timedwait(sem_, kShort), KERN_OPERATION_TIMED_OUT);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(resultOf(i), KERN_SUCCESS) << "waiter " << i;
  // All three have left the wait list.
  EXPECT_EQ(control::semaphoreWaiters(sem_), 0u);
}

TEST_F(Semaphore, AWakeUpWithNobodyWaitingIsLost) {
  ASSERT_EQ(semaphore_signal_all(sem_), KERN_SUCCESS);
  // Neither the broadcast nor the single signal leaves a count behind for a later wait.
  ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
  EXPECT_EQ(semaphore_timedwait(sem_, kShort), KERN_OPERATION_TIMED_OUT);
  // A zero timeout polls and fails at once.
  EXPECT_EQ(semaphore_timedwait(sem_, mach_timespec_t{0, 0}), KERN_OPERATION_TIMED_OUT);
}

TEST_F(Semaphore, SignalReleasesTheOldestWaiterOnly) {
  startWaiter();
  startWaiter();
  ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
  // FIFO policy: the first waiter started wakes, and the second stays, as the waiter count of 1
  // shows.
  EXPECT_EQ(resultOf(0), KERN_SUCCESS);
  EXPECT_EQ(control::semaphoreWaiters(sem_), 1u);
  ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
  EXPECT_EQ(resultOf(1), KERN_SUCCESS);
}

TEST_F(Semaphore, UntimedWaitEndsAtTheNextWakeUp) {
  auto waiter = std::async(std::launch::async, [s = sem_] { return semaphore_wait(s); });
  ASSERT_TRUE(eventually([&] { return control::semaphoreWaiters(sem_) == 1; }));
  ASSERT_EQ(semaphore_signal_all(sem_), KERN_SUCCESS);
  // A bounded wait instead of get(), so a missed wake fails the test rather than hanging it.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), KERN_SUCCESS);
}

TEST_F(Semaphore, DestroyReleasesWaitersAndRetiresTheName) {
  startWaiter();
  startWaiter();
  // An untimed wait is included so destroy is shown to release it as well as the timed ones.
  auto untimed = std::async(std::launch::async, [s = sem_] { return semaphore_wait(s); });
  ASSERT_TRUE(eventually([&] { return control::semaphoreWaiters(sem_) == 3; }));
  ASSERT_EQ(semaphore_destroy(mach_task_self(), sem_), KERN_SUCCESS);
  EXPECT_EQ(resultOf(0), KERN_TERMINATED);
  EXPECT_EQ(resultOf(1), KERN_TERMINATED);
  ASSERT_EQ(untimed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(untimed.get(), KERN_TERMINATED);
  const semaphore_t gone = sem_;
  // Clearing sem_ stops TearDown from destroying a name that is already gone.
  sem_ = MACH_PORT_NULL;
  // The name is retired: every later call on it is refused.
  EXPECT_EQ(semaphore_signal_all(gone), KERN_INVALID_NAME);
  EXPECT_EQ(semaphore_wait(gone), KERN_INVALID_NAME);
  EXPECT_EQ(semaphore_destroy(mach_task_self(), gone), KERN_INVALID_NAME);
}

TEST_F(Semaphore, InjectedFailuresReturnTheStatusAndAreCounted) {
  // Only the first signal_all fails, and it must not touch the waiter list.
  control::failCall("semaphore_signal_all", KERN_FAILURE, 1);
  startWaiter();
  EXPECT_EQ(semaphore_signal_all(sem_), KERN_FAILURE);
  EXPECT_EQ(control::semaphoreWaiters(sem_), 1u);  // the failed call woke nobody
  EXPECT_EQ(semaphore_signal_all(sem_), KERN_SUCCESS);
  EXPECT_EQ(resultOf(0), KERN_SUCCESS);
  // Both calls are counted, the failed one included.
  EXPECT_EQ(control::callCount("semaphore_signal_all"), 2u);

  control::failCall("semaphore_wait", KERN_ABORTED);
  EXPECT_EQ(semaphore_wait(sem_), KERN_ABORTED);  // returns at once
  // No count was given, so the second call fails as well until the injection is cleared.
  EXPECT_EQ(semaphore_wait(sem_), KERN_ABORTED);
  control::clearFailure("semaphore_wait");
  control::failCall("semaphore_timedwait", KERN_ABORTED, 1);
  // Returns KERN_ABORTED without waiting out the 10 s of kLong.
  EXPECT_EQ(semaphore_timedwait(sem_, kLong), KERN_ABORTED);

  semaphore_t other = MACH_PORT_NULL;
  control::failCall("semaphore_create", KERN_RESOURCE_SHORTAGE, 1);
  const size_t live = control::liveSemaphores();
  EXPECT_EQ(semaphore_create(mach_task_self(), &other, SYNC_POLICY_FIFO, 0), KERN_RESOURCE_SHORTAGE);
  // A failed create leaves the handle unset and no semaphore is counted live.
  EXPECT_EQ(other, MACH_PORT_NULL);
  EXPECT_EQ(control::liveSemaphores(), live);
}

TEST_F(LeakCheckedTest, WakeUpsAndDestroyRaceSafelyWithWaiters) {
  // Waiters loop on a semaphore that is woken and then destroyed under them;
  // each ends with the terminated or unknown-name result, never a hang.
  semaphore_t s;
  ASSERT_EQ(semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
  std::atomic<int> wakes{0};
  std::vector<std::future<kern_return_t>> loops;
  for (int t = 0; t < 4; ++t)
    loops.push_back(std::async(std::launch::async, [s, &wakes] {
      for (;;) {
        kern_return_t kr = semaphore_timedwait(s, kLong);
        // Any other result ends the loop: KERN_TERMINATED if the wait was ended by destroy,
        // KERN_INVALID_NAME if the thread waited again after the name was retired.
        if (kr != KERN_SUCCESS) return kr;
        ++wakes;
      }
    }));
  for (int round = 0; round < 20; ++round) {
    // Each round waits for at least one blocked waiter, so every signal_all wakes someone and
    // wakes reaches at least 20.
    ASSERT_TRUE(eventually([&] { return control::semaphoreWaiters(s) > 0; }));
    semaphore_signal_all(s);
  }
  ASSERT_EQ(semaphore_destroy(mach_task_self(), s), KERN_SUCCESS);
  for (auto &loop : loops) {
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    kern_return_t kr = loop.get();
    EXPECT_TRUE(kr == KERN_TERMINATED || kr == KERN_INVALID_NAME) << kr;
  }
  EXPECT_GE(wakes.load(), 20);
}

TEST(SemaphoreRefusals, BadArgumentsGetAnError) {
  semaphore_t s = MACH_PORT_NULL;
  // mach_task_self() + 1 is not this task, so the call is refused.
  EXPECT_EQ(semaphore_create(mach_task_self() + 1, &s, SYNC_POLICY_FIFO, 0), KERN_INVALID_TASK);
  EXPECT_EQ(semaphore_create(mach_task_self(), nullptr, SYNC_POLICY_FIFO, 0), KERN_INVALID_ARGUMENT);
  // An unrecognised policy value.
  EXPECT_EQ(semaphore_create(mach_task_self(), &s, 99, 0), KERN_INVALID_ARGUMENT);
  // A negative initial value.
  EXPECT_EQ(semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, -1), KERN_INVALID_ARGUMENT);
  // None of the refused creates wrote the handle.
  EXPECT_EQ(s, MACH_PORT_NULL);
  // MACH_PORT_NULL and a name that was never created.
  for (semaphore_t unknown : {MACH_PORT_NULL, semaphore_t{0xdeadbeef}}) {
    EXPECT_EQ(semaphore_signal(unknown), KERN_INVALID_NAME);
    EXPECT_EQ(semaphore_signal_all(unknown), KERN_INVALID_NAME);
    EXPECT_EQ(semaphore_wait(unknown), KERN_INVALID_NAME);
    EXPECT_EQ(semaphore_timedwait(unknown, kShort), KERN_INVALID_NAME);
    EXPECT_EQ(semaphore_destroy(mach_task_self(), unknown), KERN_INVALID_NAME);
  }
  ASSERT_EQ(semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
  // The nanosecond field must be below one second; 1000000000 is exactly one second, so it is out
  // of range.
  EXPECT_EQ(semaphore_timedwait(s, mach_timespec_t{0, 1000000000}), KERN_INVALID_VALUE);
  EXPECT_EQ(semaphore_destroy(mach_task_self() + 1, s), KERN_INVALID_TASK);
  // The refused destroy above left the semaphore intact, so this one succeeds.
  EXPECT_EQ(semaphore_destroy(mach_task_self(), s), KERN_SUCCESS);
}

TEST(MachErrorString, EveryCodeHasATextAndUnknownCodesAGenericOne) {
  const kern_return_t codes[] = {KERN_SUCCESS,      KERN_INVALID_ADDRESS,    KERN_INVALID_ARGUMENT,
                                 KERN_FAILURE,      KERN_RESOURCE_SHORTAGE,  KERN_ABORTED,
                                 KERN_INVALID_NAME, KERN_INVALID_TASK,       KERN_INVALID_VALUE,
                                 KERN_TERMINATED,   KERN_OPERATION_TIMED_OUT};
  // An unassigned code gives the generic text, kept for comparison.
  const std::string generic = mach_error_string(-12345);
  std::vector<std::string> texts;
  for (kern_return_t code : codes) {
    const char *text = mach_error_string(code);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text, generic) << code;
    // Texts must differ from one another, not only from the generic one.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), text), texts.end()) << "repeated text for " << code;
    texts.push_back(text);
  }
  EXPECT_EQ(generic, "unknown error code");
  // The largest positive code also falls back to the generic text.
  EXPECT_STREQ(mach_error_string(0x7fffffff), generic.c_str());
}

TEST(Clock, UptimeAdvancesByTheControlAndUnknownIdsGiveZero) {
  // One hour in nanoseconds: 3600 times 10^9.
  const uint64_t step = 3600ull * 1000000000ull;
  uint64_t before = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  control::advanceUptime(step);
  uint64_t after = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  EXPECT_GE(after - before, step);
  // The gap is the step plus the real time that passed between the reads, which must be under a
  // minute.
  EXPECT_LT(after - before, step + 60ull * 1000000000ull);
  // Realtime is the wall clock, untouched by the uptime offset.
  uint64_t wall = static_cast<uint64_t>(std::time(nullptr));
  // Clock id 0 is read as realtime and cut to seconds to compare with time().
  uint64_t real = clock_gettime_nsec_np(0) / 1000000000ull;
  // Absolute difference, written so unsigned subtraction cannot wrap.
  EXPECT_LE(real > wall ? real - wall : wall - real, 5u);
  // Each of these ids is expected to read 0.
  for (clockid_t unknown : {1, 2, 3, 7, 100, -1}) EXPECT_EQ(clock_gettime_nsec_np(unknown), 0u) << unknown;
}

}  // namespace
