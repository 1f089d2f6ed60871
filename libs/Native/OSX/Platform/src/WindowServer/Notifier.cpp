/*
 * Delivers display reconfiguration notices to registered callbacks on one detached thread. notify
 * and begin append a batch to queue_ together with a snapshot of the callbacks registered at that
 * moment. loop pops batches in order and runs each notice past each snapshot callback through
 * call, then counts the batch in delivered_. Comparing queued_ with delivered_ lets begin and
 * drain wait for delivery, and running_ lets removeCallback wait until a removed callback has
 * returned; m_ is released around every callback.
 */
#include "WindowServer/Notifier.h"

#include <algorithm>
#include <chrono>

namespace macplatform {

Notifier::Notifier() {
  std::thread thread([this] { loop(); });
  {
    std::lock_guard lock(m_);
    // This is written under m_ because begin and removeCallback read it under m_ to detect calls
    // made from inside a notice.
    threadId_ = thread.get_id();
  }
  // The model, and its notifier with it, lives as long as the process.
  thread.detach();
}

void Notifier::begin(const std::vector<CGDirectDisplayID> &displays) {
  std::vector<Notice> batch;
  for (CGDirectDisplayID id : displays)
    if (std::none_of(batch.begin(), batch.end(), [&](const Notice &n) { return n.first == id; }))
      batch.push_back({id, kCGDisplayBeginConfigurationFlag});
  if (batch.empty()) return;
  std::unique_lock lock(m_);
  // On the notifier thread, loop is busy running this very callback, so waiting for it would hang.
  // The Begin notices go straight to a snapshot of the callbacks instead.
  if (std::this_thread::get_id() == threadId_) {
    std::vector<Registration> regs = callbacks_;
    lock.unlock();
    for (const auto &n : batch)
      for (const auto &reg : regs) call(reg, n);
    return;
  }
  queue_.emplace_back(std::move(batch), callbacks_);
  uint64_t target = ++queued_;
  cv_.notify_all();
  // target is this batch's sequence number. Batches are delivered in order, so delivered_ >=
  // target means this batch and every earlier one are done. The 5-second limit only bounds a hung
  // callback.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return delivered_ >= target; });
}

void Notifier::notify(std::vector<Notice> batch) {
  std::vector<Notice> merged;
  for (const auto &n : batch) {
    // For example, (2, Moved) and (2, SetMode) become a single (2, Moved | SetMode), placed where
    // display 2 first appeared.
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Notice &m) { return m.first == n.first; });
    if (same != merged.end())
      same->second |= n.second;
    else
      merged.push_back(n);
  }
  if (merged.empty()) return;
  std::lock_guard lock(m_);
  queue_.emplace_back(std::move(merged), callbacks_);
  ++queued_;
  cv_.notify_all();
}

void Notifier::call(const Registration &reg, const Notice &n) {
  std::optional<Registration> outer;  // set when a change made inside a notice calls back
  {
    std::lock_guard lock(m_);
    // A callback removed after its batch was queued is skipped, even though the snapshot still
    // lists it.
    if (std::find(callbacks_.begin(), callbacks_.end(), reg) == callbacks_.end()) return;
    // The outer value is saved so that a nested call, made by begin on this thread, restores it on
    // return.
    outer = running_;
    running_ = reg;
  }
  reg.first(n.first, n.second, reg.second);
  std::lock_guard lock(m_);
  running_ = outer;
  // Wakes any removeCallback that is waiting for running_ to stop naming its registration.
  cv_.notify_all();
}

void Notifier::loop() {
  for (;;) {
    std::vector<Notice> batch;
    std::vector<Registration> regs;
    {
      std::unique_lock lock(m_);
      // Nothing ends this loop; the thread lives for the whole process.
      cv_.wait(lock, [&] { return !queue_.empty(); });
      batch = std::move(queue_.front().first);
      regs = std::move(queue_.front().second);
      queue_.pop_front();
    }
    for (const auto &n : batch)
      for (const auto &reg : regs) call(reg, n);
    std::lock_guard lock(m_);
    ++delivered_;
    cv_.notify_all();
  }
}

CGError Notifier::registerCallback(CGDisplayReconfigurationCallBack cb, void *userInfo) {
  if (!cb) return kCGErrorIllegalArgument;
  std::lock_guard lock(m_);
  Registration reg{cb, userInfo};
  if (std::find(callbacks_.begin(), callbacks_.end(), reg) == callbacks_.end()) callbacks_.push_back(reg);
  return kCGErrorSuccess;
}

CGError Notifier::removeCallback(CGDisplayReconfigurationCallBack cb, void *userInfo) {
  std::unique_lock lock(m_);
  Registration reg{cb, userInfo};
  auto it = std::find(callbacks_.begin(), callbacks_.end(), reg);
  // A null callback is never stored, so it fails the same way as one that is not registered.
  if (!cb || it == callbacks_.end()) return kCGErrorIllegalArgument;
  callbacks_.erase(it);
  // A callback removing itself from inside a notice cannot wait for itself.
  if (std::this_thread::get_id() != threadId_) cv_.wait(lock, [&] { return running_ != reg; });
  return kCGErrorSuccess;
}

bool Notifier::drain(int timeoutMs) {
  std::unique_lock lock(m_);
  // Only changes queued before this call are waited for. A negative timeout counts as 0.
  uint64_t target = queued_;
  return cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return delivered_ >= target; });
}

void Notifier::clear() {
  std::lock_guard lock(m_);
  // Batches already queued keep their snapshots, but call then skips every entry, because none is
  // registered any more.
  callbacks_.clear();
}

}  // namespace macplatform
