// X11 back end: one connection to the X server, its extensions, and the
// process-wide X error handling that keeps protocol errors from ending the
// process.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace macplatform::x11 {

// One Display connection. Not thread-safe: each user (a capture stream, the
// injector, the reconfiguration listener) opens its own and uses it from one
// thread at a time.
class Connection {
 public:
  // Opens `name` (NULL: $DISPLAY). On failure returns NULL and sets *why to
  // a sentence saying what is missing.
  static std::unique_ptr<Connection> open(const char *name, std::string *why);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  Display *display() const { return dpy_; }
  Window root() const { return root_; }
  int screenWidth() const;
  int screenHeight() const;
  // True once the connection to the server was lost; every later request
  // on it is refused by the callers, and the Display is never closed (Xlib's
  // state for it is unusable).
  bool broken() const { return broken_.load(); }
  // For a user that saw the socket hang up before Xlib did.
  void markBroken();
  // Called once, on the thread that noticed, when the connection is lost
  // (inside an Xlib call: it must not use this connection or wait for a
  // lock that a user of it may hold). Set before the connection is shared.
  void onLost(std::function<void()> fn) { onLost_ = std::move(fn); }

  // Extensions found at open time (each with its event base where it has
  // events).
  bool hasShm = false;
  bool hasDamage = false;
  int damageEventBase = 0;
  bool hasFixes = false;
  int fixesEventBase = 0;
  bool hasRandr = false;  // 1.5 or later: monitors
  int randrEventBase = 0;
  bool hasXTest = false;

 private:
  Connection() = default;
  static void onIOErrorExit(Display *dpy, void *self);
  void lost();
  Display *dpy_ = nullptr;
  Window root_ = 0;
  std::atomic<bool> broken_{false};
  std::function<void()> onLost_;
};

// Collects the X protocol errors that the calling thread's requests on one
// display raise while the trap lives (errors are reported on the thread
// that reads the reply, so a thread-local trap sees exactly its own).
// Traps do not nest.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display *dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap &) = delete;
  ErrorTrap &operator=(const ErrorTrap &) = delete;
  // Waits for the server to process every request so far; returns the first
  // error code seen since the trap was made (0: none).
  int sync();
  int errorCode() const { return code_; }

 private:
  friend int handleXError(Display *, XErrorEvent *);
  Display *dpy_;
  int code_ = 0;
  ErrorTrap *previous_;
};

// Installs the error handlers once per process (Connection::open does it):
// errors outside a trap are printed once per error code and otherwise
// ignored, instead of Xlib's default of ending the process.
void installErrorHandlers();

}  // namespace macplatform::x11
