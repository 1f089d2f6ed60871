// X11 back end: a thread that hears of monitor changes and reports the new
// monitor list.
#pragma once

#include "x11/X11Monitors.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace macplatform::x11 {

// Listens on a connection of its own for RandR screen, CRTC and output
// changes and for root ConfigureNotify (the only notice that setting or
// deleting a RandR monitor sends), re-reads the monitors once a burst of
// notices has passed and calls the handler with the new list whenever it
// differs from the previous one. A query that fails is tried again after a
// while (the list it would replace stays). The handler runs on the
// listener's thread and must not destroy the listener. When the connection
// is lost the thread calls `onLost` (as Connection::onLost) and ends.
class ReconfigureListener {
 public:
  using Handler = std::function<void(const std::vector<Monitor> &monitors)>;
  // `initial` is the list the first change is compared with; the monitors
  // are read once soon after the start, for a change made before the
  // listener was listening.
  static std::unique_ptr<ReconfigureListener> start(const char *displayName, MonitorIds &ids,
                                                    std::vector<Monitor> initial, Handler handler, std::string *why,
                                                    std::function<void()> onLost = {});
  // Stops the thread and waits for it (and for a handler call in progress).
  ~ReconfigureListener();

 private:
  ReconfigureListener() = default;
  void run();

  std::unique_ptr<Connection> c_;
  MonitorIds *ids_ = nullptr;
  std::vector<Monitor> current_;  // owned by the thread once started
  Handler handler_;
  int wake_[2] = {-1, -1};  // pipe that ends the wait
  std::thread thread_;
};

}  // namespace macplatform::x11
