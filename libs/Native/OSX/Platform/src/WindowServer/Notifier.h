// The reconfiguration notices: the registered callbacks and the thread that
// calls them, one change at a time, in the order the changes happened.
#pragma once

#include <CoreGraphics/CGDirectDisplay.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace macplatform {

using Notice = std::pair<CGDirectDisplayID, CGDisplayChangeSummaryFlags>;

class Notifier {
 public:
  // Starts the notifier thread; it lives as long as the process.
  Notifier();

  // Queues one change (its notices) for the callbacks registered now.
  void notify(std::vector<Notice> batch);

  CGError registerCallback(CGDisplayReconfigurationCallBack cb, void *userInfo);
  // Returns once the callback is not running, unless it removes itself from
  // inside a notice.
  CGError removeCallback(CGDisplayReconfigurationCallBack cb, void *userInfo);
  // Waits (up to timeoutMs) until every change queued so far was delivered.
  bool drain(int timeoutMs);
  // Drops every registration.
  void clear();

 private:
  using Registration = std::pair<CGDisplayReconfigurationCallBack, void *>;

  void call(const Registration &reg, const Notice &n);
  void loop();

  // Guards everything below; a leaf lock (no callback runs under it).
  std::mutex m_;
  std::condition_variable cv_;
  // Each change with the callbacks registered when it happened.
  std::deque<std::pair<std::vector<Notice>, std::vector<Registration>>> queue_;
  uint64_t queued_ = 0, delivered_ = 0;
  std::vector<Registration> callbacks_;
  std::optional<Registration> running_;
  std::thread::id threadId_;
};

}  // namespace macplatform
