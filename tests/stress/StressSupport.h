// Helpers of the stress suite: the run's size (smaller under sanitizers), a
// writer-preferring lock that stands for the caller's stream protocol, and a
// watchdog that turns a stuck run into an abort with each worker's state.
#pragma once

#include "Sanitizers.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stress {

using macshim_test::kSanitized;

// A positive integer from the environment, or `fallback`.
inline int envInt(const char *name, int fallback) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end != v && *end == '\0' && n > 0 && n < 1000000) ? int(n) : fallback;
}

// The caller's side of the stream protocol: every call for a stream holds
// it shared, a destroy-all/create-all cycle holds it exclusive. Writers are
// preferred, or a steady flow of capture calls could hold a cycle off.
class ProtocolLock {
 public:
  ProtocolLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~ProtocolLock() { pthread_rwlock_destroy(&lock_); }
  ProtocolLock(const ProtocolLock &) = delete;
  ProtocolLock &operator=(const ProtocolLock &) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// What one worker thread is doing, for the watchdog's report.
struct WorkerState {
  explicit WorkerState(std::string n) : name(std::move(n)) {}
  std::string name;
  std::atomic<const char *> doing{"starting"};
  std::atomic<uint64_t> iterations{0};
};

// Aborts the process when disarm() has not been called within `bound`,
// after printing every worker's last step: a deadlock then shows where each
// thread stood, and the abort hands the stacks to the debugger or sanitizer.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds bound, const std::vector<WorkerState *> &workers)
      : workers_(workers), thread_([this, bound] { run(bound); }) {}
  ~Watchdog() {
    disarm();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  void disarm() {
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  void run(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(m_);
    if (cv_.wait_for(lock, bound, [this] { return done_; })) return;
    std::fprintf(stderr, "stress watchdog: no progress to the end after %lld s; worker states:\n",
                 (long long)bound.count());
    for (const WorkerState *w : workers_) {
      std::fprintf(stderr, "  %-16s %-40s after %llu iterations\n", w->name.c_str(), w->doing.load(),
                   (unsigned long long)w->iterations.load());
    }
    std::fflush(stderr);
    std::abort();
  }

  std::vector<WorkerState *> workers_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace stress
