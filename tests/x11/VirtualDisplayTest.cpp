// Virtual displays on the X11 back end: real screen area that other X
// clients draw on, checked against what the server itself shows (xwd,
// xrandr) and what a second process leaves behind.
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "MacShim.h"
#include "Wait.h"
#include "XvfbSession.h"
#include "x11/X11VirtualDisplays.h"

#include <CoreGraphics/CGDirectDisplay.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using macshim_test::eventually;
using x11test::Client;

uint32_t create(uint32_t w, uint32_t h) {
  return NativeVirtualDisplayCreate("Virtual", w, h, 8192, 4320, 60, false, 96, 1, 2, 3);
}

std::vector<CGDirectDisplayID> displayList() {
  std::vector<CGDirectDisplayID> ids(30);
  uint32_t n = NativeGetActiveDisplayList(ids.data());
  ids.resize(n <= 30 ? n : 0);
  return ids;
}

bool listed(CGDirectDisplayID id) {
  auto ids = displayList();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The back end's own monitors as xrandr lists them.
std::vector<x11test::ListedMonitor> virtualMonitors() {
  std::vector<x11test::ListedMonitor> out;
  for (const auto &m : x11test::xrandrMonitors())
    if (m.name.rfind("MacShimVD-", 0) == 0) out.push_back(m);
  return out;
}

bool screenIs(int w, int h) {
  int sw = 0, sh = 0;
  x11test::screenSize(&sw, &sh);
  return sw == w && sh == h;
}

// The whole root window as `xwd -root` writes it, as 0xFFRRGGBB.
struct RootPicture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

bool xwdRoot(RootPicture *out) {
  std::string data;
  if (x11test::run({"xwd", "-root", "-silent"}, &data) != 0 || data.size() < 100) return false;
  auto field = [&](int i) {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + i * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7), bpp = field(11),
           bytesPerLine = field(12), red = field(14), green = field(15), blue = field(16), ncolors = field(19);
  if (bpp != 32) return false;
  size_t offset = headerSize + size_t(ncolors) * 12;
  if (data.size() < offset + size_t(bytesPerLine) * height) return false;
  auto channel = [](uint32_t v, uint32_t mask) {
    if (!mask) return 0u;
    while (!(mask & 1)) mask >>= 1, v >>= 1;
    return v & mask;
  };
  out->width = int(width);
  out->height = int(height);
  out->pixels.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + offset + size_t(y) * bytesPerLine + x * 4;
      uint32_t v = byteOrder == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                                  : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
      out->pixels[size_t(y) * width + x] = 0xFF000000u | channel(v, red) << 16 | channel(v, green) << 8 |
                                           channel(v, blue);
    }
  return true;
}

std::vector<uint32_t> rawFrame(int32_t handle) {
  int32_t length = 0, mx = 0, my = 0;
  int64_t pts = 0;
  bool processed = false;
  Byte *buf = CaptureDisplayStreamGetFrame(handle, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
  std::vector<uint32_t> copy;
  if (buf && length > 0) {
    copy.resize(size_t(length) / 4);
    std::memcpy(copy.data(), buf, copy.size() * 4);
  }
  if (buf) CaptureDisplayStreamUnlockFrame(handle, buf);
  return copy;
}

// A window of another client with a few coloured bands, mapped at a root
// position without the window manager's say.
class Painted {
 public:
  Painted(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x335577;
    win_ = XCreateWindow(client_.dpy(), client_.root(), x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(client_.dpy(), win_);
    GC gc = XCreateGC(client_.dpy(), win_, 0, nullptr);
    for (int band = 0; band < 4; ++band) {
      XSetForeground(client_.dpy(), gc, 0x102030ul * unsigned(band + 1) + 0x0F0000ul * unsigned(band));
      XFillRectangle(client_.dpy(), win_, gc, band * w / 4, h / 3, unsigned(w / 4), unsigned(h / 3));
    }
    XFreeGC(client_.dpy(), gc);
    XSync(client_.dpy(), False);
  }
  ~Painted() {
    XDestroyWindow(client_.dpy(), win_);
    XSync(client_.dpy(), False);
  }

 private:
  Client client_;
  Window win_;
};

// Notices arrive on the notifier thread, which outlives the tests: the
// record is never destroyed.
struct Notices {
  std::mutex m;  // guards list
  std::vector<std::pair<CGDirectDisplayID, CGDisplayChangeSummaryFlags>> list;
};
Notices &g_notices = *new Notices;
void recordNotice(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags, void *) {
  std::lock_guard lock(g_notices.m);
  g_notices.list.push_back({id, flags});
}
bool noticed(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flag) {
  std::lock_guard lock(g_notices.m);
  return std::any_of(g_notices.list.begin(), g_notices.list.end(),
                     [&](auto &n) { return n.first == id && (n.second & flag); });
}

class X11VirtualDisplay : public ::testing::Test {
 protected:
  void TearDown() override {
    for (uint32_t id : made_) NativeVirtualDisplayRemove(id);
    x11test::resetMonitors();
    eventually([] { return displayList().size() == 1; });
  }
  uint32_t make(uint32_t w, uint32_t h) {
    uint32_t id = create(w, h);
    if (id) made_.push_back(id);
    return id;
  }
  void removed(uint32_t id) { made_.erase(std::remove(made_.begin(), made_.end(), id), made_.end()); }
  std::vector<uint32_t> made_;
};

TEST_F(X11VirtualDisplay, RealAreaCapturedListedResizedAndGivenBack) {
  static bool registered = CGDisplayRegisterReconfigurationCallback(recordNotice, nullptr) == kCGErrorSuccess;
  ASSERT_TRUE(registered);
  const int W = x11test::kScreenWidth, H = x11test::kScreenHeight;
  uint32_t id = make(640, 480);
  ASSERT_NE(id, 0u);
  // Listed as soon as the call returns, beside the screen, not the main one.
  auto ids = displayList();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], id) << "a virtual display became the main display";
  EXPECT_TRUE(listed(id));
  EXPECT_EQ(NativeDisplayPixelsWide(id), 640u);
  EXPECT_EQ(NativeDisplayPixelsHigh(id), 480u);
  EXPECT_EQ(NativeDisplayBoundsLeft(id), W);
  EXPECT_EQ(NativeDisplayBoundsTop(id), 0);
  EXPECT_TRUE(screenIs(W + 640, H));
  auto mons = virtualMonitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].width, 640);
  EXPECT_EQ(mons[0].height, 480);
  EXPECT_EQ(mons[0].x, W);
  EXPECT_EQ(mons[0].y, 0);
  EXPECT_TRUE(eventually([&] { return noticed(id, kCGDisplayAddFlag); })) << "no add notice";
  std::vector<CGDirectDisplayID> again = displayList();
  EXPECT_EQ(again, ids) << "ids changed once the listener caught up";

  // Another client's window there is captured exactly as the server shows it.
  Painted window(W + 40, 30, 500, 300);
  ASSERT_TRUE(CaptureDisplayStreamCreate(id, 0, 640, 480, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false));
  RootPicture root;
  ASSERT_TRUE(xwdRoot(&root));
  ASSERT_EQ(root.width, W + 640);
  auto sameAsRoot = [&](const std::vector<uint32_t> &f) {
    if (f.size() != 640u * 480u) return false;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        if (f[size_t(y) * 640 + size_t(x)] != root.at(W + x, y)) return false;
    return true;
  };
  std::vector<uint32_t> frame;
  EXPECT_TRUE(eventually([&] { return sameAsRoot(frame = rawFrame(0)); })) << "capture differs from xwd -root";
  EXPECT_EQ(frame.size() > 100u * 640u + 100u ? frame[100 * 640 + 100] : 0u, root.at(W + 100, 100));
  EXPECT_EQ(root.at(W + 40 + 5, 30 + 5), 0xFF335577u) << "the window is not where it was mapped";
  CaptureDisplayStreamDestroy(0);

  // The pointer reaches the display wherever the server lets it leave its
  // CRTCs; where it does not, the pointer stays where it was instead of
  // stopping at the edge of the real screen.
  Client probe;
  auto pointer = [&](int *x, int *y) {
    Window r, c;
    int wx, wy;
    unsigned m;
    XQueryPointer(probe.dpy(), probe.root(), &r, &c, x, y, &wx, &wy, &m);
  };
  XTestFakeMotionEvent(probe.dpy(), -1, W + 100, 100, CurrentTime);
  XSync(probe.dpy(), False);
  int px = 0, py = 0;
  pointer(&px, &py);
  const bool confined = px != W + 100;
  NativeMouseMove(500, 500, 0, 0, 0, 0);
  NativeMouseMove(W + 200, 150, 0, 0, 0, 0);
  pointer(&px, &py);
  if (confined) {
    EXPECT_EQ(px, 500) << "the pointer was left at the edge of the real screen";
    EXPECT_EQ(py, 500);
  } else {
    EXPECT_EQ(px, W + 200);
    EXPECT_EQ(py, 150);
  }
  std::printf("pointer confined to the CRTCs by this server: %s\n", confined ? "yes" : "no");

  // Update changes the size in place and grows the screen with it.
  EXPECT_EQ(NativeVirtualDisplayUpdate(id, "other", 800, 600, 30, false), 0u);
  EXPECT_EQ(NativeDisplayPixelsWide(id), 800u);
  EXPECT_EQ(NativeDisplayPixelsHigh(id), 600u);
  EXPECT_EQ(NativeDisplayBoundsLeft(id), W);
  EXPECT_TRUE(screenIs(W + 800, H));
  mons = virtualMonitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].width, 800);
  EXPECT_TRUE(eventually([&] { return noticed(id, kCGDisplaySetModeFlag); })) << "no mode notice";

  // Remove gives the area back.
  EXPECT_EQ(NativeVirtualDisplayRemove(id), 0u);
  removed(id);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(displayList().size(), 1u);
  EXPECT_TRUE(virtualMonitors().empty());
  EXPECT_TRUE(screenIs(W, H));
  EXPECT_TRUE(eventually([&] { return noticed(id, kCGDisplayRemoveFlag); })) << "no remove notice";
  EXPECT_EQ(NativeVirtualDisplayRemove(id), 1u);
}

TEST_F(X11VirtualDisplay, TwoSideBySideEachCapturesItsOwnArea) {
  const int W = x11test::kScreenWidth, H = x11test::kScreenHeight;
  uint32_t a = make(640, 480), b = make(800, 1200);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(NativeDisplayBoundsLeft(a), W);
  EXPECT_EQ(NativeDisplayBoundsLeft(b), W + 640);
  EXPECT_TRUE(screenIs(W + 640 + 800, 1200));
  Client client;
  client.fill(W, 0, 640, 480, 0xAA0000);
  client.fill(W + 640, 0, 800, 1200, 0x00BB00);
  ASSERT_TRUE(CaptureDisplayStreamCreate(a, 0, 640, 480, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false));
  ASSERT_TRUE(CaptureDisplayStreamCreate(b, 1, 800, 1200, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false));
  auto uniform = [](const std::vector<uint32_t> &f, size_t n, uint32_t p) {
    return f.size() == n && std::all_of(f.begin(), f.end(), [&](uint32_t v) { return v == p; });
  };
  EXPECT_TRUE(eventually([&] { return uniform(rawFrame(0), 640u * 480u, 0xFFAA0000u); }));
  EXPECT_TRUE(eventually([&] { return uniform(rawFrame(1), 800u * 1200u, 0xFF00BB00u); }));
  CaptureDisplayStreamDestroy(1);
  CaptureDisplayStreamDestroy(0);

  // Grown into its neighbour, the first moves beside everything else.
  EXPECT_EQ(NativeVirtualDisplayUpdate(a, nullptr, 700, 480, 60, false), 0u);
  EXPECT_EQ(NativeDisplayBoundsLeft(a), W + 640 + 800);
  EXPECT_EQ(NativeDisplayPixelsWide(a), 700u);
  EXPECT_TRUE(screenIs(W + 640 + 800 + 700, 1200));
  // It goes: the second keeps its place, the screen shrinks to hold it.
  EXPECT_EQ(NativeVirtualDisplayRemove(a), 0u);
  removed(a);
  EXPECT_EQ(NativeDisplayBoundsLeft(b), W + 640);
  EXPECT_TRUE(screenIs(W + 640 + 800, 1200));
  // A new one stands beside everything, not in the hole.
  uint32_t c = make(300, 200);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(NativeDisplayBoundsLeft(c), W + 640 + 800);
  EXPECT_EQ(NativeVirtualDisplayRemove(b), 0u);
  removed(b);
  EXPECT_EQ(NativeVirtualDisplayRemove(c), 0u);
  removed(c);
  EXPECT_TRUE(screenIs(W, H));
  EXPECT_TRUE(virtualMonitors().empty());
}

TEST_F(X11VirtualDisplay, RefusedWhereTheScreenCannotGrowSaysWhyOnce) {
  const int W = x11test::kScreenWidth, H = x11test::kScreenHeight;
  testing::internal::CaptureStderr();
  uint32_t tooWide = make(uint32_t(x11test::kScreenMaxWidth), 480);
  uint32_t again = make(uint32_t(x11test::kScreenMaxWidth), 480);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tooWide, 0u);
  EXPECT_EQ(again, 0u);
  EXPECT_NE(said.find("cannot grow"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot grow"), said.rfind("cannot grow")) << "said more than once: " << said;
  EXPECT_EQ(displayList().size(), 1u);
  EXPECT_TRUE(virtualMonitors().empty());
  EXPECT_TRUE(screenIs(W, H));
  // An update past the largest size is refused and leaves the display as it was.
  uint32_t id = make(640, 480);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(NativeVirtualDisplayUpdate(id, nullptr, uint32_t(x11test::kScreenMaxWidth), 480, 60, false), 2u);
  EXPECT_EQ(NativeDisplayPixelsWide(id), 640u);
  EXPECT_TRUE(screenIs(W + 640, H));
}

// What another process leaves on the server, by the way it ends.
TEST_F(X11VirtualDisplay, AProcessThatEndsLeavesNothingForTheNext) {
  const int W = x11test::kScreenWidth, H = x11test::kScreenHeight;
  std::string out;
  // Ended the ordinary way without Remove: its displays go with it.
  ASSERT_EQ(x11test::run({X11_VD_CHILD, "exit"}, &out), 0) << out;
  EXPECT_NE(std::stoul(out), 0u);
  EXPECT_TRUE(virtualMonitors().empty());
  EXPECT_TRUE(screenIs(W, H));
  // Ended at once, as by a crash: its monitor stays on the server until the
  // next process of the back end sweeps it away.
  ASSERT_EQ(x11test::run({X11_VD_CHILD, "die"}, &out), 0) << out;
  EXPECT_EQ(virtualMonitors().size(), 1u);
  EXPECT_TRUE(screenIs(W + 640, H));
  ASSERT_EQ(x11test::run({X11_VD_CHILD, "exit"}, &out), 0) << out;
  EXPECT_TRUE(virtualMonitors().empty()) << "a dead process's monitor survived the next process";
  EXPECT_TRUE(screenIs(W, H));
  // The same for this process's next display after another crash.
  ASSERT_EQ(x11test::run({X11_VD_CHILD, "die"}, &out), 0) << out;
  uint32_t id = make(640, 480);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(NativeDisplayBoundsLeft(id), W) << "placed beside the dead process's leftover";
  EXPECT_EQ(virtualMonitors().size(), 1u);
  EXPECT_TRUE(screenIs(W + 640, H));
}

// A server of its own without RandR: no monitors to put anything on.
TEST(X11VirtualDisplayServer, RefusedWithoutRandR) {
  std::string display, why;
  pid_t pid = x11test::startServer("800x600x24", {"-extension", "RANDR"}, -1, &display, &why);
  ASSERT_GT(pid, 0) << why;
  {
    macplatform::x11::MonitorIds ids;
    int refreshes = 0;
    macplatform::x11::VirtualDisplays displays(display, ids, [&] { ++refreshes; });
    macplatform::x11::VirtualArea area;
    area.width = 640;
    area.height = 480;
    std::string reason;
    EXPECT_EQ(displays.add(area, &reason), 0u);
    EXPECT_NE(reason.find("RandR"), std::string::npos) << reason;
    EXPECT_EQ(refreshes, 0);
  }
  x11test::stopServer(pid);
}

}  // namespace
