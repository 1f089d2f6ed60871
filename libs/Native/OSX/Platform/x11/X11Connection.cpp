#include "x11/X11Connection.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

// Last: LockDisplay and the I/O-error flag, for the exit handler; the header
// defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace macplatform::x11 {

namespace {
thread_local ErrorTrap *currentTrap = nullptr;
// Error codes already printed (codes are below 256).
std::atomic<uint64_t> reported[4];

int handleIOError(Display *) {
  // The per-connection exit handler marks the connection broken; returning
  // here lets Xlib call it instead of ending the process.
  return 0;
}
}  // namespace

int handleXError(Display *dpy, XErrorEvent *e) {
  ErrorTrap *trap = currentTrap;
  if (trap && trap->dpy_ == dpy) {
    if (!trap->code_) trap->code_ = e->error_code;
    return 0;
  }
  unsigned code = e->error_code;
  uint64_t bit = uint64_t(1) << (code % 64);
  if (!(reported[code / 64].fetch_or(bit) & bit)) {
    char text[128] = {};
    XGetErrorText(dpy, e->error_code, text, sizeof text - 1);
    std::fprintf(stderr, "x11: X error %s (request %d.%d), ignored\n", text, e->request_code, e->minor_code);
  }
  return 0;
}

void installErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handleXError);
    XSetIOErrorHandler(handleIOError);
    // A write to a server that has just died raises SIGPIPE, whose default
    // ends the process before the loss can be handled (the I/O error comes
    // with the EPIPE). Only the default is replaced: a process that handles
    // or ignores SIGPIPE itself keeps its choice.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

ErrorTrap::ErrorTrap(Display *dpy) : dpy_(dpy), previous_(currentTrap) { currentTrap = this; }

namespace {
// A display whose connection is lost takes no further request.
bool dead(Display *dpy) { return dpy->flags & XlibDisplayIOError; }

// Every request sent so far has been answered: a reply, an event or an
// error that came after it, and Xlib handles the errors of earlier
// requests before any of those. A round trip then would tell nothing new.
bool settled(Display *dpy) { return LastKnownRequestProcessed(dpy) == NextRequest(dpy) - 1; }
}  // namespace

ErrorTrap::~ErrorTrap() {
  if (!dead(dpy_) && !settled(dpy_)) XSync(dpy_, False);
  currentTrap = previous_;
}

int ErrorTrap::sync() {
  if (dead(dpy_)) return code_ ? code_ : BadImplementation;
  if (!settled(dpy_)) XSync(dpy_, False);
  if (dead(dpy_) && !code_) code_ = BadImplementation;
  return code_;
}

std::unique_ptr<Connection> Connection::open(const char *name, std::string *why) {
  installErrorHandlers();
  std::unique_ptr<Connection> c(new Connection);
  c->dpy_ = XOpenDisplay(name);
  if (!c->dpy_) {
    if (why) *why = std::string("cannot open X display ") + (name ? name : "(DISPLAY unset)");
    return nullptr;
  }
  XSetIOErrorExitHandler(c->dpy_, &Connection::onIOErrorExit, c.get());
  c->root_ = DefaultRootWindow(c->dpy_);
  Display *d = c->dpy_;
  int major = 0, minor = 0, error = 0;
  Bool pixmaps = False;
  c->hasShm = XShmQueryVersion(d, &major, &minor, &pixmaps);
  c->hasDamage = XDamageQueryExtension(d, &c->damageEventBase, &error);
  if (c->hasDamage) {
    major = 1, minor = 1;
    c->hasDamage = XDamageQueryVersion(d, &major, &minor);
  }
  c->hasFixes = XFixesQueryExtension(d, &c->fixesEventBase, &error);
  if (c->hasFixes) {
    major = 5, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    c->hasFixes = major >= 2;  // regions and cursor images
  }
  // libXrandr keeps (and never frees) a record of a display whose server
  // lacks the extension: asked only when the server has it.
  int randrOpcode = 0, randrEvent = 0, randrError = 0;
  if (XQueryExtension(d, "RANDR", &randrOpcode, &randrEvent, &randrError) &&
      XRRQueryExtension(d, &c->randrEventBase, &error)) {
    major = minor = 0;
    if (XRRQueryVersion(d, &major, &minor)) c->hasRandr = major > 1 || (major == 1 && minor >= 5);
  }
  int eventBase = 0, errorBase = 0;
  c->hasXTest = XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor);
  return c;
}

// Xlib's _XIOError drops the display lock before it calls this handler, and
// the Xlib call that noticed the error unlocks it again once the handler
// returns. Taking the lock back keeps that pair balanced; the connection is
// not used again afterwards.
void Connection::onIOErrorExit(Display *dpy, void *self) {
  LockDisplay(dpy);
  static_cast<Connection *>(self)->lost();
}

void Connection::markBroken() { lost(); }

void Connection::lost() {
  if (broken_.exchange(true)) return;
  if (onLost_) onLost_();
}

Connection::~Connection() {
  if (!dpy_) return;
  pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) broken_.store(true);
  if (!broken_.load()) {
    XCloseDisplay(dpy_);
    return;
  }
  // After an I/O error Xlib's state for the display is unusable (closing it
  // would unlock a lock it no longer holds): close the socket and keep the
  // structure, reachable, for the rest of the process.
  static std::mutex graveyardMutex;
  static std::vector<Display *> *graveyard = new std::vector<Display *>;
  std::lock_guard<std::mutex> lock(graveyardMutex);
  close(ConnectionNumber(dpy_));
  graveyard->push_back(dpy_);
}

int Connection::screenWidth() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
int Connection::screenHeight() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

}  // namespace macplatform::x11
