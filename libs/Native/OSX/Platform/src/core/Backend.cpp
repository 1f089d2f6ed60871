/*
 * Chooses and connects the window server's back end, once per process. `backendTable` lists the
 * back ends this build links, and `choose` walks it for an explicit MACSHIM_BACKEND name, or else
 * probes X11 and falls back to the sim. A named back end that cannot connect becomes the stub from
 * `unavailable`, never another back end. `backend()` keeps the result for the life of the process.
 */
#include "core/Backend.h"

#include <MacPlatform/control/Core.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace macplatform {

const std::vector<BackendEntry> &backendTable() {
  // Built on the first call; `connectX11Backend` is weak and null when X11 is not linked, so this
  // test alone decides whether "x11" is listed.
  static const std::vector<BackendEntry> table = [] {
    std::vector<BackendEntry> t;
    if (connectX11Backend) t.push_back({"x11", connectX11Backend});
    t.push_back({"sim", connectSimBackend});
    return t;
  }();
  return table;
}

namespace {

// What an explicit choice that cannot connect gets: a window server with no
// display, no permission and nowhere to send input.
std::vector<DisplaySpec> noDisplays() { return {}; }
bool noGrab(CGDirectDisplayID, BackendFrame *) { return false; }
bool noCursor(BackendCursor *) { return false; }
bool noPointer(double *, double *) { return false; }
bool noPost(const EventRecord &) { return false; }
bool no() { return false; }

// Each slot the window server always calls gets a stub that fails. The optional slots (damage,
// grabInto, waitChange, virtual displays, showAlert) keep their null defaults.
Backend unavailable(const char *name) {
  Backend b;
  b.name = name;
  b.displays = noDisplays;
  b.framebuffersInModel = false;
  b.grab = noGrab;
  b.cursor = noCursor;
  b.pointer = noPointer;
  b.postEvent = noPost;
  b.screenCaptureAllowed = no;
  b.accessibilityTrusted = no;
  return b;
}

Backend choose() {
  Backend chosen;
  std::string why;
  const char *wanted = std::getenv("MACSHIM_BACKEND");
  // An empty MACSHIM_BACKEND counts as unset; the first matching name decides, with no fallback.
  if (wanted && *wanted) {
    for (const auto &entry : backendTable()) {
      if (std::strcmp(entry.name, wanted) != 0) continue;
      if (entry.connect(&chosen, &why)) {
        std::fprintf(stderr, "MacPlatform: back end %s\n", chosen.name);
        return chosen;
      }
      if (why.empty()) why = "it did not connect";
      std::fprintf(stderr, "MacPlatform: back end %s unavailable (%s): no displays, no input, no permissions\n",
                   entry.name, why.c_str());
      return unavailable(entry.name);
    }
    std::fprintf(stderr, "MacPlatform: no back end \"%s\" in this build: no displays, no input, no permissions\n",
                 wanted);
    return unavailable("none");
  }
  // The cheap probe runs first, so `connectX11Backend` is tried only when DISPLAY answers.
  if (connectX11Backend && x11ServerReachable) {
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
      why = "DISPLAY is not set";
    } else if (!x11ServerReachable()) {
      why = std::string("no X server answers on DISPLAY ") + display;
    } else if (connectX11Backend(&chosen, &why)) {
      std::fprintf(stderr, "MacPlatform: back end %s\n", chosen.name);
      return chosen;
    }
  } else {
    why = "this build has no X11 back end";
  }
  connectSimBackend(&chosen, &why);
  std::fprintf(stderr, "MacPlatform: back end %s (%s)\n", chosen.name, why.c_str());
  return chosen;
}

}  // namespace

const Backend &backend() {
  // A function-local static, so `choose` runs once, even when first called from several threads.
  static const Backend chosen = choose();
  return chosen;
}

namespace control {

const char *backendName() { return backend().name; }

}  // namespace control
}  // namespace macplatform
