// The X11 back end around its server's life and its own: a process that
// exits with input held, an explicit choice that cannot connect, a server
// without XTEST or XFIXES, a server that dies and comes back. Each runs the
// library in a child process (the back end is chosen once per process),
// which the parent checks by its exit status and its standard error.
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "MacShim.h"
#include "Wait.h"
#include "XvfbSession.h"

#include <CoreGraphics/CGDirectDisplay.h>
#include <MacPlatform/control/Events.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <cerrno>
#include <csignal>
#include <signal.h>
#include <unistd.h>

namespace {

using macshim_test::eventually;

#define CHILD_ONLY() \
  if (!x11test::inChild()) GTEST_SKIP() << "runs as a child of another test"

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<KeySym> keyboardMap(Display *d) {
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym *map = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
  std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * perCode);
  XFree(map);
  return out;
}

bool anyKeyDown(Display *d) {
  char keys[32];
  XQueryKeymap(d, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
}

unsigned pointerMask(Display *d) {
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
  return mask;
}

// The child: Shift, the yen key (bound to a spare key code) and the left
// button down, and exit without releasing them.
TEST(X11ExitChild, PressesAndExits) {
  CHILD_ONLY();
  x11test::Client client;
  ASSERT_TRUE(NativeHasAccessibilityAccess());
  NativeKeyboardButton(0x38, true);  // Shift
  NativeKeyboardButton(0x5D, true);  // yen
  NativeMouseButton(10, 10, 0, true, 1, 0, 0, 0, 0);
  ASSERT_TRUE(anyKeyDown(client.dpy())) << "nothing held: the parent would prove nothing";
  ASSERT_TRUE(pointerMask(client.dpy()) & Button1Mask);
  std::exit(0);
}

TEST(X11Exit, HeldInputAndRemappedKeysAreGivenBack) {
  x11test::Client client;
  const auto before = keyboardMap(client.dpy());
  ASSERT_FALSE(anyKeyDown(client.dpy()));
  std::string out;
  ASSERT_EQ(x11test::runChild("X11ExitChild.PressesAndExits", {}, &out), 0) << out;
  EXPECT_FALSE(anyKeyDown(client.dpy())) << "a key stayed down after the process ended";
  EXPECT_EQ(pointerMask(client.dpy()) & (Button1Mask | ShiftMask), 0u) << "a button or Shift stayed down";
  EXPECT_EQ(keyboardMap(client.dpy()), before) << "a remapped key code was not given back";
}

// Without a server: nothing to list, capture or inject, and no permission.
TEST(X11NoServerChild, ExplicitChoiceHasNothing) {
  CHILD_ONLY();
  std::vector<CGDirectDisplayID> ids(30);
  EXPECT_EQ(NativeGetActiveDisplayList(ids.data()), 0xFFFFFFFEu);
  EXPECT_FALSE(NativeHasScreenAccess());
  EXPECT_FALSE(NativeHasAccessibilityAccess());
  for (CGDirectDisplayID id : {1u, 0x10000000u})
    EXPECT_EQ(CaptureDisplayStreamCreate(id, 0, 64, 64, kFrameTypeRaw, 0, 30, 0, false), nullptr) << id;
  NativeMouseMove(5, 5, 0, 0, 0, 0);
  NativeKeyboardButton(0x00, true);
  NativeKeyboardButton(0x00, false);
}

TEST(X11NoServerChild, AutomaticChoiceIsTheSimulation) {
  CHILD_ONLY();
  std::vector<CGDirectDisplayID> ids(30);
  EXPECT_EQ(NativeGetActiveDisplayList(ids.data()), 1u);
  EXPECT_TRUE(NativeHasScreenAccess());
}

TEST(X11NoServer, ExplicitX11NeverFallsBackAndSaysWhy) {
  struct Case {
    std::vector<std::string> env;
    const char *test;
    const char *line;
  } cases[] = {
      {{"MACSHIM_BACKEND=x11", "DISPLAY=:987654"},
       "X11NoServerChild.ExplicitChoiceHasNothing",
       "MacPlatform: back end x11 unavailable (cannot open X display :987654)"},
      {{"MACSHIM_BACKEND=x11", "DISPLAY"},
       "X11NoServerChild.ExplicitChoiceHasNothing",
       "MacPlatform: back end x11 unavailable (DISPLAY is not set)"},
      {{"MACSHIM_BACKEND", "DISPLAY=:987654"},
       "X11NoServerChild.AutomaticChoiceIsTheSimulation",
       "MacPlatform: back end sim (no X server answers on DISPLAY :987654)"},
      {{"MACSHIM_BACKEND", "DISPLAY"},
       "X11NoServerChild.AutomaticChoiceIsTheSimulation",
       "MacPlatform: back end sim (DISPLAY is not set)"},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(x11test::runChild(c.test, c.env, &out), 0) << c.line << "\n" << out;
    EXPECT_EQ(count(out, "MacPlatform: "), 1u) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

TEST(X11MissingExtensionChild, NoAccessibility) {
  CHILD_ONLY();
  std::string display, why;
  pid_t server = x11test::startServer("640x480x24", {"-extension", "XTEST"}, -1, &display, &why);
  ASSERT_GT(server, 0) << why;
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(NativeHasAccessibilityAccess());
  EXPECT_TRUE(NativeHasScreenAccess());
  x11test::stopServer(server);
}

TEST(X11MissingExtension, AccessibilityFollowsTheExtension) {
  std::string out;
  EXPECT_EQ(x11test::runChild("X11MissingExtensionChild.NoAccessibility", {"MACSHIM_BACKEND=x11"}, &out), 0) << out;
}

// Key and wheel events are placed where the pointer is, read without the
// cursor image: also on a server without XFIXES, which has no image to give.
TEST(X11MissingExtensionChild, PointerWithoutCursorImages) {
  CHILD_ONLY();
  std::string display, why;
  pid_t server = x11test::startServer("640x480x24", {"-extension", "XFIXES"}, -1, &display, &why);
  ASSERT_GT(server, 0) << why;
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(NativeHasAccessibilityAccess());
  NativeMouseMove(123, 45, 0, 0, 0, 0);
  NativeKeyboardButton(0x00, true);
  NativeKeyboardButton(0x00, false);
  NativeMouseWheel(0, 10);
  auto log = macplatform::control::eventLog();
  ASSERT_EQ(log.size(), 4u);
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].location.x, 123) << "event " << i;
    EXPECT_EQ(log[i].location.y, 45) << "event " << i;
  }
  x11test::stopServer(server);
}

TEST(X11MissingExtension, EventsArePlacedAtThePointerWithoutXFixes) {
  std::string out;
  EXPECT_EQ(x11test::runChild("X11MissingExtensionChild.PointerWithoutCursorImages", {"MACSHIM_BACKEND=x11"}, &out), 0)
      << out;
}

// Notices of the child's back end; the notifier outlives the test.
struct Heard {
  std::mutex m;  // guards both lists
  std::vector<CGDirectDisplayID> added, removed;
};
Heard &g_heard = *new Heard;

void hear(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags, void *) {
  std::lock_guard lock(g_heard.m);
  if (flags & kCGDisplayAddFlag) g_heard.added.push_back(id);
  if (flags & kCGDisplayRemoveFlag) g_heard.removed.push_back(id);
}

Byte *read(int32_t handle, FrameType type, bool *got) {
  int32_t length = 0, mx = 0, my = 0;
  int64_t pts = 0;
  bool processed = false;
  Byte *buf = CaptureDisplayStreamGetFrame(handle, type, &length, &pts, &mx, &my, &processed, false);
  *got = buf && (type != kFrameTypeRaw || length > 0);
  if (buf) CaptureDisplayStreamUnlockFrame(handle, buf);
  return buf;
}

TEST(X11ServerLossChild, DisplaysGoAndComeBack) {
  CHILD_ONLY();
  std::string display, why;
  pid_t server = x11test::startServer("320x240x24", {}, -1, &display, &why);
  ASSERT_GT(server, 0) << why;
  setenv("DISPLAY", display.c_str(), 1);
  const int number = std::atoi(display.c_str() + 1);

  ASSERT_EQ(CaptureDisplayRegisterReconfigurationCallback(hear), 0);
  std::vector<CGDirectDisplayID> ids(30);
  ASSERT_EQ(NativeGetActiveDisplayList(ids.data()), 1u);
  const CGDirectDisplayID first = ids[0];
  ASSERT_NE(CaptureDisplayStreamCreate(first, 0, 320, 240, kFrameTypeRaw, 0, 30, 0, true), nullptr);
  ASSERT_NE(CaptureDisplayStreamCreate(first, 1, 320, 240, kFrameTypeEncoded, 0, 30, 0, false), nullptr);
  bool got = false;
  read(0, kFrameTypeRaw, &got);
  ASSERT_TRUE(got) << "no frame while the server runs";
  NativeMouseMove(20, 20, 0, 0, 0, 0);
  ASSERT_TRUE(NativeHasScreenAccess());
  ASSERT_TRUE(NativeHasAccessibilityAccess());

  x11test::stopServer(server, true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(g_heard.m);
    return std::find(g_heard.removed.begin(), g_heard.removed.end(), first) != g_heard.removed.end();
  })) << "no remove notice for the dead server's display";
  EXPECT_EQ(NativeGetActiveDisplayList(ids.data()), 0xFFFFFFFEu);
  int frames = 0;
  for (int i = 0; i < 5; ++i) {
    read(0, kFrameTypeRaw, &got);
    frames += got;
    read(1, kFrameTypeEncoded, &got);
    frames += got;
  }
  EXPECT_EQ(frames, 0) << "reads of a display that is gone returned frames";
  EXPECT_NE(CaptureDisplayStreamSetParameters(0, 0, false), 0);
  EXPECT_EQ(CaptureDisplayStreamCreate(first, 2, 320, 240, kFrameTypeRaw, 0, 30, 0, false), nullptr);
  EXPECT_FALSE(NativeHasScreenAccess());
  EXPECT_FALSE(NativeHasAccessibilityAccess());
  NativeMouseMove(30, 30, 0, 0, 0, 0);
  NativeKeyboardButton(0x00, true);
  NativeKeyboardButton(0x00, false);

  server = x11test::startServer("640x480x24", {}, number, &display, &why);
  ASSERT_GT(server, 0) << why;
  CGDirectDisplayID again = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(g_heard.m);
        if (!g_heard.added.empty()) again = g_heard.added.back();
        return again != 0;
      },
      std::chrono::seconds(10)))
      << "the new server's display was not announced";  // tries 2 s apart at most
  EXPECT_NE(again, first);
  ASSERT_EQ(NativeGetActiveDisplayList(ids.data()), 1u);
  EXPECT_EQ(ids[0], again);
  EXPECT_EQ(NativeDisplayPixelsWide(again), 640u);
  CaptureDisplayStreamDestroy(1);
  CaptureDisplayStreamDestroy(0);
  ASSERT_NE(CaptureDisplayStreamCreate(again, 0, 640, 480, kFrameTypeRaw, 0, 30, 0, true), nullptr);
  read(0, kFrameTypeRaw, &got);
  EXPECT_TRUE(got) << "no frame from the new server";
  EXPECT_TRUE(NativeHasScreenAccess());
  EXPECT_TRUE(NativeHasAccessibilityAccess());
  CaptureDisplayStreamDestroy(0);
  x11test::stopServer(server);
}

TEST(X11ServerLoss, DisplaysGoWithTheServerAndComeBackWithTheNext) {
  std::string out;
  EXPECT_EQ(x11test::runChild("X11ServerLossChild.DisplaysGoAndComeBack", {"MACSHIM_BACKEND=x11"}, &out), 0) << out;
  // The child's own last stop of its server may be heard before it ends.
  EXPECT_GE(count(out, "x11: lost the X server"), 1u) << out;
  EXPECT_LE(count(out, "x11: lost the X server"), 2u) << out;
  EXPECT_EQ(count(out, "x11: connected again to the X server"), 1u) << out;
}

// A write to a server that has just died raises SIGPIPE, and its default
// ends the process before the loss is even seen (seen once in some thirty
// runs of the server-loss test: its child died of signal 13 as its server
// went). Once the back end is connected, a write to a pipe nobody reads
// fails with EPIPE instead; a process's own SIGPIPE handler is kept.
void ownPipeHandler(int) {}

TEST(X11PipeChild, AWriteToADeadPeerFailsInsteadOfEndingTheProcess) {
  CHILD_ONLY();
  const bool own = std::getenv("X11TEST_OWN_SIGPIPE") != nullptr;
  if (own) {
    ASSERT_NE(signal(SIGPIPE, ownPipeHandler), SIG_ERR);
  }
  std::string display, why;
  pid_t server = x11test::startServer("320x240x24", {}, -1, &display, &why);
  ASSERT_GT(server, 0) << why;
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(NativeHasAccessibilityAccess());
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  if (own) {
    EXPECT_EQ(now.sa_handler, &ownPipeHandler);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  x11test::stopServer(server);
}

TEST(X11Pipe, ALostServerCannotEndTheProcessThroughSigpipe) {
  for (bool own : {false, true}) {
    std::string out;
    std::vector<std::string> env = {"MACSHIM_BACKEND=x11"};
    if (own) env.push_back("X11TEST_OWN_SIGPIPE=1");
    EXPECT_EQ(x11test::runChild("X11PipeChild.AWriteToADeadPeerFailsInsteadOfEndingTheProcess", env, &out), 0)
        << (own ? "with a handler of its own: " : "") << out;
  }
}

}  // namespace
