/*
 * Runs a thread on its own X connection that watches for monitor changes. start opens the
 * connection, makes a non-blocking wake-up pipe, selects root structure and RandR change events,
 * and syncs to catch a lost server. Only then does it hand everything to run on the new thread.
 * run drains events, waits for a quiet gap and reads the monitors with queryMonitors, backing off
 * on failure and calling the handler only when the list differs. The destructor ends the wait
 * through the pipe and joins the thread.
 */
#include "x11/X11Reconfigure.h"

#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace macplatform::x11 {

std::unique_ptr<ReconfigureListener> ReconfigureListener::start(const char *displayName, MonitorIds &ids,
                                                                std::vector<Monitor> initial, Handler handler,
                                                                std::string *why, std::function<void()> onLost) {
  auto c = Connection::open(displayName, why);
  if (!c) return nullptr;
  c->onLost(std::move(onLost));
  std::unique_ptr<ReconfigureListener> l(new ReconfigureListener);
  // If the pipe cannot be made, the returned null drops the fresh connection.
  if (pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (why) *why = "cannot make the listener's wake-up pipe";
    return nullptr;
  }
  Display *d = c->display();
  XSelectInput(d, c->root(), StructureNotifyMask);
  if (c->hasRandr)
    XRRSelectInput(d, c->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // The sync makes the selections take effect and shows a lost server before any thread exists.
  XSync(d, False);
  if (c->broken()) {
    if (why) *why = "the X server went away";
    return nullptr;
  }
  l->c_ = std::move(c);
  l->ids_ = &ids;
  l->current_ = std::move(initial);
  l->handler_ = std::move(handler);
  // The thread starts only after every field is set, because run reads them without a lock.
  l->thread_ = std::thread([p = l.get()] { p->run(); });
  return l;
}

// A byte on the pipe makes poll in run return. The pipe is non-blocking, so the write cannot hang
// even if the thread has already ended on its own.
ReconfigureListener::~ReconfigureListener() {
  if (thread_.joinable()) {
    char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void ReconfigureListener::run() {
  Display *d = c_->display();
  const int xfd = ConnectionNumber(d);
  bool pending = true;  // a change was heard and not yet read
  int retryMs = 50;     // the wait before the next read; longer after each failed read
  for (;;) {
    if (c_->broken()) return;
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      // Keeps Xlib's idea of the screen size in step with RandR events.
      if (c_->hasRandr) XRRUpdateConfiguration(&ev);
      // RandR event types are numbered from randrEventBase; RRNotify carries the CRTC and output
      // change subtypes.
      int rr = ev.type - c_->randrEventBase;
      if (ev.type == ConfigureNotify || (c_->hasRandr && (rr == RRScreenChangeNotify || rr == RRNotify)))
        changed = true;
    }
    if (changed) pending = true;
    if (c_->broken()) return;
    // A change usually comes as a burst of events: read the monitors once the
    // burst has passed (no event for 50 ms).
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // While a change is pending, poll times out after retryMs. Otherwise it waits with no limit
    // for X data or the wake-up byte.
    int n = poll(fds, 2, pending ? retryMs : -1);
    // An interrupted poll simply loops.
    if (n < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      c_->markBroken();
      return;
    }
    // A timeout means the burst is over. On each failed read the wait doubles up to 1000 ms: 50,
    // 100, 200, 400, 800, 1000.
    if (n == 0 && pending) {
      std::vector<Monitor> after = queryMonitors(*c_, *ids_);
      if (after.empty()) {
        if (c_->broken()) return;
        retryMs = std::min(retryMs * 2, 1000);
        continue;
      }
      pending = false;
      retryMs = 50;
      // An unchanged list clears pending but does not call the handler.
      if (after == current_) continue;
      current_ = std::move(after);
      handler_(current_);
    }
  }
}

}  // namespace macplatform::x11
