// Shared by the X11 suites that inject input and check what arrived.
#pragma once

#include "Wait.h"
#include "XvfbSession.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace x11test {

// A full-screen window of another client that records what reaches it.
class InputRecorder {
 public:
  InputRecorder() {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask;
    win_ = XCreateWindow(client_.dpy(), client_.root(), 0, 0, x11test::kScreenWidth, x11test::kScreenHeight, 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(client_.dpy(), win_);
    XSync(client_.dpy(), False);
    XSetInputFocus(client_.dpy(), win_, RevertToPointerRoot, CurrentTime);
    XSync(client_.dpy(), False);
  }
  ~InputRecorder() {
    XDestroyWindow(client_.dpy(), win_);
    XSync(client_.dpy(), False);
  }
  // The next event of one of the recorded kinds (bounded wait).
  bool next(XEvent *ev, int type) {
    return macshim_test::eventually([&] {
      while (XPending(client_.dpy())) {
        XNextEvent(client_.dpy(), ev);
        if (ev->type == type) return true;
      }
      return false;
    });
  }
  // The keysym a key event types under its modifiers, as xev shows it,
  // from the server's keymap as it is now: Xlib's copy may not know yet of
  // a key code that the injector has just bound.
  KeySym typed(const XKeyEvent &e) { return lookup(e, true); }
  // The keysym on the event key code's first level.
  KeySym firstLevel(const XKeyEvent &e) { return lookup(e, false); }
  void pointer(int *x, int *y) {
    Window r, c;
    int wx, wy;
    unsigned m;
    XQueryPointer(client_.dpy(), client_.root(), &r, &c, x, y, &wx, &wy, &m);
  }
  Display *dpy() { return client_.dpy(); }
  Window window() const { return win_; }

 private:
  KeySym lookup(const XKeyEvent &e, bool withModifiers) {
    XkbDescPtr xkb = XkbGetMap(client_.dpy(), XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb) return NoSymbol;
    KeySym sym = NoSymbol;
    unsigned consumed = 0;
    if (withModifiers)
      XkbTranslateKeyCode(xkb, KeyCode(e.keycode), e.state, &consumed, &sym);
    else if (XkbKeyNumSyms(xkb, e.keycode) > 0)
      sym = XkbKeySymEntry(xkb, e.keycode, 0, 0);
    XkbFreeKeyboard(xkb, 0, True);
    return sym;
  }

  Client client_;
  Window win_;
};

}  // namespace x11test
