// Dispatch queues: labels, overlap on concurrent queues, order on serial
// ones, and lifetime after the last release.
#include "LeakCheck.h"

#include <MacPlatform/control/Core.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

namespace control = macplatform::control;
using macshim_test::eventually;
using macshim_test::LeakCheckedTest;

// Tests a dispatch queue layer against the counters in macplatform::control: live queue counts
// compared with the fixture's baseline_, and waitForQueues, which blocks until queued work has
// drained. Each queue test submits work with dispatch_async or dispatch_async_f, drops its
// reference with dispatch_release, and then waits before its locals go out of scope. Together they
// cover label copying, overlap on concurrent queues, strict order on serial ones, work still
// running after the last release, an item releasing its own queue, and refusal of null, unknown or
// released queues.
TEST_F(LeakCheckedTest, LabelIsCopiedAndQueuesAreCounted) {
  char label[] = "com.example.queue_2";
  dispatch_queue_t q = dispatch_queue_create(label, DISPATCH_QUEUE_CONCURRENT);
  ASSERT_NE(q, nullptr);
  // Overwrites the caller's buffer but keeps its terminator; the label read back afterwards must
  // still be the original text, so the queue holds its own copy.
  std::memset(label, 'x', sizeof label - 1);
  EXPECT_STREQ(dispatch_queue_get_label(q), "com.example.queue_2");
  // One more than at the start of the test: this queue.
  EXPECT_EQ(control::liveQueues(), baseline_.queues + 1);
  dispatch_queue_t unnamed = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
  // A null label reads back as an empty string, not null.
  EXPECT_STREQ(dispatch_queue_get_label(unnamed), "");
  dispatch_release(unnamed);
  // A retain keeps the queue past one release.
  dispatch_retain(q);
  dispatch_release(q);
  // Still readable after one release because the dispatch_retain above holds a second reference.
  EXPECT_STREQ(dispatch_queue_get_label(q), "com.example.queue_2");
  dispatch_release(q);
}

TEST_F(LeakCheckedTest, ConcurrentQueueRunsItemsAtTheSameTime) {
  dispatch_queue_t q = dispatch_queue_create("overlap", DISPATCH_QUEUE_CONCURRENT);
  std::atomic<int> running{0};
  std::atomic<int> sawOverlap{0};
  for (int i = 0; i < 2; ++i)
    dispatch_async(q, [&] {
      ++running;
      // Each item waits (bounded) until the other is running as well.
      if (eventually([&] { return running.load() == 2; })) ++sawOverlap;
    });
  // Releasing before the items run is allowed; waitForQueues keeps running and sawOverlap alive
  // until both items finish, since the lambdas hold them by reference.
  dispatch_release(q);
  ASSERT_TRUE(control::waitForQueues());
  // 2 only if both items were running at once; had they run one after the other, the first item's
  // bounded wait would have timed out.
  EXPECT_EQ(sawOverlap.load(), 2);
}

TEST_F(LeakCheckedTest, SerialQueueRunsItemsOneAtATimeInOrder) {
  dispatch_queue_t q = dispatch_queue_create("serial", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> active{0}, maxActive{0};
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i)
    dispatch_async(q, [&, i] {
      // now counts items running at this moment; on a serial queue it should never exceed 1.
      int now = ++active;
      int seen = maxActive.load();
      // Raises maxActive to now unless it is already at least now; on failure
      // compare_exchange_weak reloads seen, so the loop ends once maxActive >= now.
      while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
      }
      {
        // The lock guards the vector; the order of pushes is the order the queue ran the items.
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      }
      --active;
    });
  dispatch_release(q);
  ASSERT_TRUE(control::waitForQueues());
  EXPECT_EQ(maxActive.load(), 1);
  ASSERT_EQ(order.size(), 100u);
  // Items 0 to 99 must have run in submission order.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

struct Counter {
  std::atomic<int> runs{0};
};
// Function form for dispatch_async_f: the context is the Counter passed alongside it.
void bump(void *context) { ++static_cast<Counter *>(context)->runs; }

TEST_F(LeakCheckedTest, WorkSubmittedBeforeTheLastReleaseStillRuns) {
  dispatch_queue_t q = dispatch_queue_create("drain", DISPATCH_QUEUE_CONCURRENT);
  std::atomic<bool> gate{false};
  Counter counter;
  // Holds one worker until gate opens, so the queue still has work when its last reference is
  // dropped below.
  dispatch_async(q, [&] { eventually([&] { return gate.load(); }); });
  for (int i = 0; i < 20; ++i) dispatch_async_f(q, &counter, bump);
  dispatch_release(q);
  EXPECT_EQ(control::liveQueues(), baseline_.queues + 1);  // still finishing
  gate = true;
  ASSERT_TRUE(control::waitForQueues());
  EXPECT_EQ(counter.runs.load(), 20);
  // Once drained, the released queue no longer counts as live.
  EXPECT_EQ(control::liveQueues(), baseline_.queues);
}

TEST_F(LeakCheckedTest, AnItemMayReleaseItsOwnQueue) {
  dispatch_queue_t q = dispatch_queue_create("self", DISPATCH_QUEUE_CONCURRENT);
  std::atomic<bool> ran{false};
  dispatch_async(q, [q, &ran] {
    EXPECT_STREQ(dispatch_queue_get_label(nullptr), "self");  // the current queue
    // The item's own copy of q is the queue's last reference.
    dispatch_release(q);
    ran = true;
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  // The worker that ran the item outlives the queue's last reference safely.
  ASSERT_TRUE(control::waitForQueues());
}

TEST_F(LeakCheckedTest, CapturedStateIsFreedWithTheQueue) {
  // A counted object captured by a pending item must go when the item has run.
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "captured", kCFStringEncodingUTF8);
  dispatch_queue_t q = dispatch_queue_create("capture", DISPATCH_QUEUE_CONCURRENT);
  dispatch_async(q, [s] { CFRelease(s); });
  dispatch_release(q);
}

TEST_F(LeakCheckedTest, ManyQueuesReleasedWithPendingWorkAllFinish) {
  Counter counter;
  for (int q = 0; q < 16; ++q) {
    // Even q makes a serial queue and odd q a concurrent one, so both kinds are released with 8
    // items pending.
    dispatch_queue_t queue = dispatch_queue_create("burst", q % 2 ? DISPATCH_QUEUE_CONCURRENT : DISPATCH_QUEUE_SERIAL);
    for (int i = 0; i < 8; ++i) dispatch_async_f(queue, &counter, bump);
    dispatch_release(queue);
  }
  ASSERT_TRUE(control::waitForQueues());
  // 16 queues times 8 items gives 128 runs.
  EXPECT_EQ(counter.runs.load(), 16 * 8);
}

TEST(DispatchRefusals, NullAndUnknownQueuesAreRefused) {
  // Without a fixture, the test resets state itself and records the live count to compare at the
  // end.
  control::reset();
  const size_t queues = control::liveQueues();
  Counter counter;
  dispatch_async_f(nullptr, &counter, bump);
  dispatch_async(nullptr, [&] { ++counter.runs; });
  dispatch_retain(nullptr);
  dispatch_release(nullptr);
  // &counter is not a queue: it reads an empty label and its release is ignored.
  EXPECT_STREQ(dispatch_queue_get_label(reinterpret_cast<dispatch_queue_t>(&counter)), "");
  dispatch_release(reinterpret_cast<dispatch_queue_t>(&counter));
  dispatch_queue_t q = dispatch_queue_create("released", DISPATCH_QUEUE_SERIAL);
  // Null work is passed on purpose; neither this call nor the empty std::function below may run
  // anything.
  dispatch_async_f(q, &counter, nullptr);
  dispatch_async(q, std::function<void()>());
  dispatch_release(q);
  dispatch_async_f(q, &counter, bump);  // after the last release: refused
  ASSERT_TRUE(control::waitForQueues());
  EXPECT_EQ(counter.runs.load(), 0);
  // An attribute that is neither serial nor concurrent gives null.
  EXPECT_EQ(dispatch_queue_create("bad attr", reinterpret_cast<dispatch_queue_attr_t>(&counter)), nullptr);
  // As in the fault tests, the arguments are name, status and number of calls: the next create
  // fails once with status 0.
  control::failCall("dispatch_queue_create", 0, 1);
  EXPECT_EQ(dispatch_queue_create("fails", DISPATCH_QUEUE_CONCURRENT), nullptr);
  // None of the refused or failed creations left a live queue.
  EXPECT_EQ(control::liveQueues(), queues);
}

}  // namespace
