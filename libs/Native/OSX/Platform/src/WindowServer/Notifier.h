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

  // Delivers the Begin notice of a change to `displays` (each once) and
  // returns once every callback has heard it (and every change queued
  // before), or after a few seconds should a callback hang; the caller
  // then changes the model. Called on the notifier thread (a change made
  // from inside a notice), it delivers them there and then.
  void begin(const std::vector<CGDirectDisplayID> &displays);
  // Queues what a change did, for the callbacks registered now: one notice
  // per display, with the flags of every entry for it merged.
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
  std::optional<Registration> running_;  // the callback being called
  std::thread::id threadId_;
};

}  // namespace macplatform
