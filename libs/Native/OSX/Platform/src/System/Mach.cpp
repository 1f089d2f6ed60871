// Mach semaphores as wake-all events without memory, and error texts.
//
// Every waiter queues a ticket of its own; a wake-up marks the tickets that
// are queued at that moment, so a thread that starts waiting afterwards can
// never take a wake-up meant for others.
#include "core/Faults.h"

#include <MacPlatform/control/Core.h>
#include <mach/mach.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace macplatform {
namespace {

constexpr task_t kTaskSelf = 0x103;

enum class Wake { None, Signalled, Terminated };

struct Ticket {
  Wake wake = Wake::None;
};

struct Semaphore {
  explicit Semaphore(int p) : lifo(p == SYNC_POLICY_LIFO) {}
  const bool lifo;  // a single signal wakes the newest waiter, else the oldest
  // Guards waiters, the tickets they point to, and destroyed.
  std::mutex m;
  std::condition_variable cv;
  std::list<Ticket *> waiters;  // oldest first
  // Set by destroy: a wait that looked the name up just before must not
  // queue behind a destroy it would never hear of.
  bool destroyed = false;
};

// Guards the table of names; taken before a semaphore's own lock, never
// after. Never freed: semaphores may be destroyed from static destructors.
struct Table {
  std::mutex m;
  std::map<semaphore_t, std::shared_ptr<Semaphore>> byName;
  semaphore_t next = 0x1003;
};

Table &table() {
  static Table *t = new Table;
  return *t;
}

// The semaphore stays alive for the caller even if it is destroyed meanwhile.
std::shared_ptr<Semaphore> lookup(semaphore_t name) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.byName.find(name);
  return it == t.byName.end() ? nullptr : it->second;
}

bool failing(const char *call, kern_return_t *kr) {
  int32_t status = 0;
  if (!injectedFailure(call, &status)) return false;
  *kr = status;
  return true;
}

kern_return_t wait(Semaphore &s, const std::chrono::steady_clock::time_point *deadline) {
  Ticket ticket;
  std::unique_lock<std::mutex> lock(s.m);
  if (s.destroyed) return KERN_TERMINATED;
  auto pos = s.waiters.insert(s.waiters.end(), &ticket);
  auto woken = [&] { return ticket.wake != Wake::None; };
  if (deadline) {
    if (!s.cv.wait_until(lock, *deadline, woken)) {
      s.waiters.erase(pos);
      return KERN_OPERATION_TIMED_OUT;
    }
  } else {
    s.cv.wait(lock, woken);
  }
  // The waker has already unlinked the ticket.
  return ticket.wake == Wake::Terminated ? KERN_TERMINATED : KERN_SUCCESS;
}

}  // namespace

namespace control {
size_t liveSemaphores() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return t.byName.size();
}

size_t semaphoreWaiters(uint32_t semaphore) {
  std::shared_ptr<Semaphore> s = lookup(semaphore);
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->m);
  return s->waiters.size();
}
}  // namespace control
}  // namespace macplatform

using namespace macplatform;

extern "C" {

task_t mach_task_self(void) { return kTaskSelf; }

kern_return_t semaphore_create(task_t task, semaphore_t *semaphore, int policy, int value) {
  kern_return_t kr;
  if (failing("semaphore_create", &kr)) return kr;
  if (task != kTaskSelf) return KERN_INVALID_TASK;
  if (!semaphore || value < 0 || (policy != SYNC_POLICY_FIFO && policy != SYNC_POLICY_LIFO))
    return KERN_INVALID_ARGUMENT;
  // No memory: an initial value gives no free passes (the callers use 0).
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  semaphore_t name = t.next;
  // Names are not reused while the counter lasts; after a wrap, skip taken ones.
  while (name == MACH_PORT_NULL || t.byName.count(name)) ++name;
  t.next = name + 4;
  t.byName.emplace(name, std::make_shared<Semaphore>(policy));
  *semaphore = name;
  return KERN_SUCCESS;
}

kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore) {
  kern_return_t kr;
  if (failing("semaphore_destroy", &kr)) return kr;
  if (task != kTaskSelf) return KERN_INVALID_TASK;
  std::shared_ptr<Semaphore> s;
  {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.byName.find(semaphore);
    if (it == t.byName.end()) return KERN_INVALID_NAME;
    s = std::move(it->second);
    t.byName.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(s->m);
    s->destroyed = true;
    for (Ticket *ticket : s->waiters) ticket->wake = Wake::Terminated;
    s->waiters.clear();
  }
  s->cv.notify_all();
  return KERN_SUCCESS;
}

kern_return_t semaphore_signal(semaphore_t semaphore) {
  kern_return_t kr;
  if (failing("semaphore_signal", &kr)) return kr;
  std::shared_ptr<Semaphore> s = lookup(semaphore);
  if (!s) return KERN_INVALID_NAME;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->waiters.empty()) return KERN_SUCCESS;  // lost
    if (s->lifo) {
      s->waiters.back()->wake = Wake::Signalled;
      s->waiters.pop_back();
    } else {
      s->waiters.front()->wake = Wake::Signalled;
      s->waiters.pop_front();
    }
  }
  // Every waiter re-checks its own ticket; only the marked one leaves.
  s->cv.notify_all();
  return KERN_SUCCESS;
}

kern_return_t semaphore_signal_all(semaphore_t semaphore) {
  kern_return_t kr;
  if (failing("semaphore_signal_all", &kr)) return kr;
  std::shared_ptr<Semaphore> s = lookup(semaphore);
  if (!s) return KERN_INVALID_NAME;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->waiters.empty()) return KERN_SUCCESS;
    for (Ticket *ticket : s->waiters) ticket->wake = Wake::Signalled;
    s->waiters.clear();
  }
  s->cv.notify_all();
  return KERN_SUCCESS;
}

kern_return_t semaphore_wait(semaphore_t semaphore) {
  kern_return_t kr;
  if (failing("semaphore_wait", &kr)) return kr;
  std::shared_ptr<Semaphore> s = lookup(semaphore);
  if (!s) return KERN_INVALID_NAME;
  return macplatform::wait(*s, nullptr);
}

kern_return_t semaphore_timedwait(semaphore_t semaphore, mach_timespec_t wait_time) {
  kern_return_t kr;
  if (failing("semaphore_timedwait", &kr)) return kr;
  if (wait_time.tv_nsec < 0 || wait_time.tv_nsec >= 1000000000) return KERN_INVALID_VALUE;
  std::shared_ptr<Semaphore> s = lookup(semaphore);
  if (!s) return KERN_INVALID_NAME;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_time.tv_sec) +
                  std::chrono::nanoseconds(wait_time.tv_nsec);
  return macplatform::wait(*s, &deadline);
}

const char *mach_error_string(mach_error_t error_value) {
  switch (error_value) {
    case KERN_SUCCESS: return "kern: no error";
    case KERN_INVALID_ADDRESS: return "kern: address not valid";
    case KERN_INVALID_ARGUMENT: return "kern: argument not valid";
    case KERN_FAILURE: return "kern: call failed";
    case KERN_RESOURCE_SHORTAGE: return "kern: out of resources";
    case KERN_ABORTED: return "kern: call aborted";
    case KERN_INVALID_NAME: return "kern: no such name";
    case KERN_INVALID_TASK: return "kern: task not valid";
    case KERN_INVALID_VALUE: return "kern: value out of range";
    case KERN_TERMINATED: return "kern: object destroyed";
    case KERN_OPERATION_TIMED_OUT: return "kern: wait timed out";
    default: return "unknown error code";
  }
}

}  // extern "C"
