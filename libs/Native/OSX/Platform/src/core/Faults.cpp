// Failure injection, call counts and the reset of the whole layer.
#include "core/Faults.h"

#include <MacPlatform/control/Core.h>

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace macplatform {
namespace {

struct CallEntry {
  std::atomic<uint64_t> count{0};
  // Guarded by Faults::failMutex.
  bool failing = false;
  int remaining = 0;  // < 0: every call
  int32_t status = 0;
};

// Entries are created on first use and never removed, so a pointer to one
// stays valid; `m` guards the map's shape only. Never freed (calls may come
// from static destructors at exit).
struct Faults {
  std::shared_mutex m;
  std::map<std::string, CallEntry, std::less<>> calls;
  // Guards the failure fields of every entry. Taken only while at least one
  // failure is injected, so the common path is a shared lock and an add.
  std::mutex failMutex;
  std::atomic<int> injected{0};  // entries with failing set
  std::mutex hooksMutex;          // guards hooks
  std::vector<std::function<void()>> hooks;
};

Faults &faults() {
  static Faults *f = new Faults;
  return *f;
}

CallEntry &entry(std::string_view call) {
  Faults &f = faults();
  {
    std::shared_lock<std::shared_mutex> lock(f.m);
    auto it = f.calls.find(call);
    if (it != f.calls.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(f.m);
  auto it = f.calls.find(call);
  if (it == f.calls.end()) it = f.calls.try_emplace(std::string(call)).first;
  return it->second;
}

}  // namespace

bool injectedFailure(const char *call, int32_t *status) {
  if (!call) return false;
  Faults &f = faults();
  CallEntry &e = entry(call);
  e.count.fetch_add(1, std::memory_order_relaxed);
  if (f.injected.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(f.failMutex);
  if (!e.failing) return false;
  if (status) *status = e.status;
  if (e.remaining > 0 && --e.remaining == 0) {
    e.failing = false;
    f.injected.fetch_sub(1, std::memory_order_release);
  }
  return true;
}

void registerResetHook(std::function<void()> hook) {
  if (!hook) return;
  Faults &f = faults();
  std::lock_guard<std::mutex> lock(f.hooksMutex);
  f.hooks.push_back(std::move(hook));
}

namespace control {

void failCall(std::string_view call, int32_t status, int times) {
  if (times == 0) {
    clearFailure(call);
    return;
  }
  Faults &f = faults();
  CallEntry &e = entry(call);
  std::lock_guard<std::mutex> lock(f.failMutex);
  if (!e.failing) f.injected.fetch_add(1, std::memory_order_release);
  e.failing = true;
  e.status = status;
  e.remaining = times < 0 ? -1 : times;
}

void clearFailure(std::string_view call) {
  Faults &f = faults();
  CallEntry &e = entry(call);
  std::lock_guard<std::mutex> lock(f.failMutex);
  if (e.failing) f.injected.fetch_sub(1, std::memory_order_release);
  e.failing = false;
}

void clearFailures() {
  Faults &f = faults();
  std::shared_lock<std::shared_mutex> shape(f.m);
  std::lock_guard<std::mutex> lock(f.failMutex);
  for (auto &[name, e] : f.calls) e.failing = false;
  f.injected.store(0, std::memory_order_release);
}

uint64_t callCount(std::string_view call) {
  Faults &f = faults();
  std::shared_lock<std::shared_mutex> lock(f.m);
  auto it = f.calls.find(call);
  return it == f.calls.end() ? 0 : it->second.count.load(std::memory_order_relaxed);
}

void reset() {
  clearFailures();
  std::vector<std::function<void()>> hooks;
  {
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.hooksMutex);
    hooks = f.hooks;
  }
  // Hooks run without the lock: they may inject, count or register.
  for (auto &hook : hooks) hook();
  Faults &f = faults();
  std::shared_lock<std::shared_mutex> lock(f.m);
  for (auto &[name, e] : f.calls) e.count.store(0, std::memory_order_relaxed);
}

}  // namespace control
}  // namespace macplatform
