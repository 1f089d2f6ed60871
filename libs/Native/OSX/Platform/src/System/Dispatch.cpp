// Dispatch queues: each queue runs its work on a small pool of its own
// threads, started on demand. A queue's state is shared by its handle and its
// workers, so the last worker out frees it and no thread outlives it.
#include "System/Dispatch.h"
#include "core/Faults.h"

#include <MacPlatform/control/Core.h>
#include <dispatch/dispatch.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct dispatch_queue_attr_s {
  int concurrent;
};
struct dispatch_queue_attr_s _dispatch_queue_attr_concurrent = {1};

namespace macplatform {
namespace {

// Enough for two handler invocations of one stream to overlap, and small
// enough that a handful of streams stays cheap.
constexpr int kConcurrentWorkers = 3;

struct Queue;

// Guards the handles that still have references, the reference counts and
// the live/retiring counts. Taken before a queue's own lock, never after.
// Never freed: queues may be released from static destructors.
struct QueueTable {
  std::mutex m;
  std::condition_variable settled;
  std::unordered_map<const Queue *, std::shared_ptr<Queue>> referenced;
  size_t existing = 0;  // queue states not yet freed
  size_t retiring = 0;  // released by every holder, work or workers left
};

QueueTable &queueTable() {
  static QueueTable *t = new QueueTable;
  return *t;
}

struct Queue {
  Queue(std::string l, int max) : label(std::move(l)), maxWorkers(max) {
    QueueTable &t = queueTable();
    std::lock_guard<std::mutex> lock(t.m);
    ++t.existing;
  }
  ~Queue() {
    QueueTable &t = queueTable();
    {
      std::lock_guard<std::mutex> lock(t.m);
      --t.existing;
      if (retired) --t.retiring;
    }
    t.settled.notify_all();
  }

  const std::string label;
  const int maxWorkers;
  long refs = 1;  // guarded by QueueTable::m

  // Guards items, workers, idle and retired.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> items;
  int workers = 0;
  int idle = 0;
  bool retired = false;
};

thread_local const Queue *currentQueue = nullptr;

std::shared_ptr<Queue> lookup(dispatch_queue_t handle) {
  if (!handle) return nullptr;
  QueueTable &t = queueTable();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.referenced.find(reinterpret_cast<const Queue *>(handle));
  return it == t.referenced.end() ? nullptr : it->second;
}

void runWorker(std::shared_ptr<Queue> q) {
  currentQueue = q.get();
  std::unique_lock<std::mutex> lock(q->m);
  for (;;) {
    if (!q->items.empty()) {
      std::function<void()> work = std::move(q->items.front());
      q->items.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        std::fprintf(stderr, "dispatch: work item on '%s' threw; ignored\n", q->label.c_str());
      }
      // Whatever the work captured goes before the lock is taken again.
      work = nullptr;
      lock.lock();
      continue;
    }
    if (q->retired) break;
    ++q->idle;
    q->cv.wait(lock);
    --q->idle;
  }
  --q->workers;
  lock.unlock();
  currentQueue = nullptr;
}

void submit(dispatch_queue_t handle, std::function<void()> work) {
  std::shared_ptr<Queue> q = lookup(handle);
  if (!q || !work) return;
  std::lock_guard<std::mutex> lock(q->m);
  q->items.push_back(std::move(work));
  if (static_cast<int>(q->items.size()) > q->idle && q->workers < q->maxWorkers) {
    try {
      std::thread(runWorker, q).detach();
      ++q->workers;
    } catch (const std::exception &) {
      // Without a new thread the item waits for a worker that exists.
    }
  }
  if (q->idle > 0) q->cv.notify_one();
}

}  // namespace

bool runsOnQueue(dispatch_queue_t queue) { return queue && currentQueue == reinterpret_cast<const Queue *>(queue); }

namespace control {
size_t liveQueues() {
  QueueTable &t = queueTable();
  std::lock_guard<std::mutex> lock(t.m);
  return t.existing;
}

bool waitForQueues(uint64_t timeoutMs) {
  QueueTable &t = queueTable();
  std::unique_lock<std::mutex> lock(t.m);
  return t.settled.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return t.retiring == 0; });
}
}  // namespace control
}  // namespace macplatform

using namespace macplatform;

extern "C" {

dispatch_queue_t dispatch_queue_create(const char *label, dispatch_queue_attr_t attr) {
  int32_t status;
  if (injectedFailure("dispatch_queue_create", &status)) return nullptr;
  if (attr && attr != DISPATCH_QUEUE_CONCURRENT) return nullptr;
  auto q = std::make_shared<Queue>(label ? label : "", attr ? kConcurrentWorkers : 1);
  const Queue *key = q.get();
  QueueTable &t = queueTable();
  std::lock_guard<std::mutex> lock(t.m);
  t.referenced.emplace(key, std::move(q));
  return reinterpret_cast<dispatch_queue_t>(const_cast<Queue *>(key));
}

void dispatch_retain(dispatch_queue_t queue) {
  if (!queue) return;
  QueueTable &t = queueTable();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.referenced.find(reinterpret_cast<const Queue *>(queue));
  if (it != t.referenced.end()) ++it->second->refs;
}

void dispatch_release(dispatch_queue_t queue) {
  if (!queue) return;
  std::shared_ptr<Queue> q;
  {
    QueueTable &t = queueTable();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.referenced.find(reinterpret_cast<const Queue *>(queue));
    if (it == t.referenced.end() || --it->second->refs > 0) return;
    q = std::move(it->second);
    t.referenced.erase(it);
    ++t.retiring;
    // Marked under the table lock so that the destructor's bookkeeping agrees.
    std::lock_guard<std::mutex> qlock(q->m);
    q->retired = true;
  }
  q->cv.notify_all();
  // Dropping this reference frees the queue now if no worker holds it.
}

const char *dispatch_queue_get_label(dispatch_queue_t queue) {
  if (!queue) return currentQueue ? currentQueue->label.c_str() : "";
  std::shared_ptr<Queue> q = lookup(queue);
  // The label lives with the queue, which the caller's reference keeps.
  return q ? q->label.c_str() : "";
}

void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work) {
  if (!work) return;
  submit(queue, [context, work] { work(context); });
}

}  // extern "C"

void dispatch_async(dispatch_queue_t queue, std::function<void()> work) { submit(queue, std::move(work)); }
