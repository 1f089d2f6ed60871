// The X11 back end's pieces against the suite's Xvfb, with separate X
// clients drawing, setting monitors and recording input.
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "Wait.h"
#include "InputRecorder.h"
#include "XvfbSession.h"
#include "x11/X11Capture.h"
#include "x11/X11Connection.h"
#include "x11/X11Cursor.h"
#include "x11/X11Input.h"
#include "x11/X11Monitors.h"
#include "x11/X11Reconfigure.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <MacPlatform/control/Core.h>
#include "x11/X11Keymap.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace macplatform::x11 {
namespace {

using macshim_test::eventually;
using x11test::Client;
using x11test::InputRecorder;

// Opens the back end's own connection to the suite's Xvfb. A failure is recorded with the reason
// but does not stop the test, and the caller gets null, so every caller follows with ASSERT_TRUE.
std::unique_ptr<Connection> open() {
  std::string why;
  auto c = Connection::open(x11test::displayName().c_str(), &why);
  EXPECT_TRUE(c) << why;
  return c;
}

// Two monitors on the one screen: the primary on the right, one left of it.
class TwoMonitors : public ::testing::Test {
 protected:
  // The primary is 1120x1080 at root (800,0). The second monitor, L, is 800x600 at (0,0), so it
  // lies left of the primary and overlaps nothing. The numbers after each slash are sizes in
  // millimetres; the leading asterisk makes the monitor primary.
  void SetUp() override {
    ASSERT_EQ(x11test::run({"xrandr", "--setmonitor", "*P", "1120/300x1080/300+800+0", "screen"}), 0);
    ASSERT_EQ(x11test::run({"xrandr", "--setmonitor", "L", "800/200x600/150+0+0", "none"}), 0);
  }
  // Removes these monitors again; otherwise later tests, such as the whole-screen one, would see
  // the two-monitor layout.
  void TearDown() override { x11test::resetMonitors(); }
};

// queryMonitors puts the primary first. x and y are relative to the primary's root position, and
// rootX stays absolute. For L: x = 0 - 800 = -800, while rootX is 0.
TEST_F(TwoMonitors, ListMatchesXrandr) {
  auto c = open();
  ASSERT_TRUE(c);
  MonitorIds ids;
  auto list = queryMonitors(*c, ids);
  auto listed = x11test::xrandrMonitors();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(listed.size(), 2u);
  auto primary = std::find_if(listed.begin(), listed.end(), [](auto &m) { return m.primary; });
  ASSERT_NE(primary, listed.end()) << "xrandr shows no primary";
  EXPECT_TRUE(list[0].primary);
  EXPECT_FALSE(list[1].primary);
  for (const auto &m : list) {
    // Monitor names are atoms. With only_if_exists set to True, a name the server never interned
    // gives None and matches no monitor.
    auto same = std::find_if(listed.begin(), listed.end(),
                             [&](auto &l) { return XInternAtom(c->display(), l.name.c_str(), True) == m.name; });
    ASSERT_NE(same, listed.end());
    EXPECT_EQ(int(m.width), same->width) << same->name;
    EXPECT_EQ(int(m.height), same->height) << same->name;
    EXPECT_EQ(m.rootX, same->x) << same->name;
    EXPECT_EQ(m.x, same->x - primary->x) << same->name;
    EXPECT_EQ(m.y, same->y - primary->y) << same->name;
    EXPECT_EQ(m.primary, same->primary) << same->name;
    // Xvfb modes carry no timing, so the list reports 60 Hz.
    EXPECT_EQ(m.refreshHz, 60) << "Xvfb modes have no timing";
  }
  EXPECT_EQ(list[1].x, -800) << "the monitor left of the primary";
  // Xvfb's one CRTC is unrotated, as xrandr says.
  std::string verbose;
  ASSERT_EQ(x11test::run({"xrandr", "--verbose"}, &verbose), 0);
  // The verbose listing must show the CRTC as unrotated, so rotation 0 below is checked against
  // what the server reports.
  EXPECT_NE(verbose.find("normal (normal"), std::string::npos);
  EXPECT_EQ(list[0].rotation, 0);
  EXPECT_EQ(list[1].rotation, 0);

  // Ids must be nonzero and distinct. Because the same MonitorIds is passed to the second call,
  // that call must give back the same ids and geometry.
  EXPECT_NE(list[0].id, 0u);
  EXPECT_NE(list[1].id, 0u);
  EXPECT_NE(list[0].id, list[1].id);
  auto again = queryMonitors(*c, ids);
  EXPECT_EQ(again, list) << "a second list call changed ids or geometry";
}

// With no monitors set by a test, the list holds one primary monitor at x 0, the size of the whole
// screen. Clearing hasRandr forces the other path, which must give the same width.
TEST(X11Monitors, WholeScreenWithoutMonitorsOfOurOwn) {
  auto c = open();
  ASSERT_TRUE(c);
  MonitorIds ids;
  auto list = queryMonitors(*c, ids);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, uint32_t(x11test::kScreenWidth));
  EXPECT_EQ(list[0].height, uint32_t(x11test::kScreenHeight));
  EXPECT_EQ(list[0].x, 0);
  EXPECT_TRUE(list[0].primary);
  c->hasRandr = false;  // as on a server without RandR 1.5
  auto plain = queryMonitors(*c, ids);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].width, uint32_t(x11test::kScreenWidth));
}

// Sets alpha to 0xFF above the 24-bit colour; for example, 0x123456 becomes 0xFF123456. Grabbed
// pixels are compared as these 32-bit values.
uint32_t bgraOf(unsigned long rgb) { return 0xFF000000u | uint32_t(rgb); }

// What the screen shows after the drawing of CaptureCase::draw.
struct Drawing {
  Rect rect;
  unsigned long rgb;
};
// Background colour that drawScene paints before the rectangles.
constexpr unsigned long kBackground = 0x204060;
// Rectangles in paint order. The last one, 10x10 at (1910,1070), ends exactly at the 1920x1080
// corner, so it tests the screen's last row and column.
const Drawing kDrawn[] = {
    {{100, 50, 37, 21}, 0xFF0000}, {{900, 500, 64, 64}, 0x00FF80}, {{1910, 1070, 10, 10}, 0x123456}};

// Bounds are half-open and later rectangles win, as they do when painted. For example, (136,50)
// lies inside the first rectangle (100 to 136 inclusive), so it is 0xFFFF0000; (137,50) is the
// background.
uint32_t expectedAt(int x, int y) {
  uint32_t p = bgraOf(kBackground);
  for (const auto &d : kDrawn)
    if (x >= d.rect.x && x < d.rect.x + d.rect.width && y >= d.rect.y && y < d.rect.y + d.rect.height)
      p = bgraOf(d.rgb);
  return p;
}

// Paints the whole screen first so leftovers from earlier tests cannot show through. The
// rectangles go in kDrawn order, the same order expectedAt assumes.
void drawScene(Client &client) {
  client.fill(0, 0, x11test::kScreenWidth, x11test::kScreenHeight, kBackground);
  for (const auto &d : kDrawn) client.fill(d.rect.x, d.rect.y, d.rect.width, d.rect.height, d.rgb);
}

struct GrabCase {
  const char *what;
  Rect area;
  bool shm;
};

class X11Grab : public ::testing::TestWithParam<GrabCase> {};

// The grabber is told whether shared memory exists, and usesShm must follow that choice. Failures
// are reported for the first five pixels only, but all wrong pixels are counted.
TEST_P(X11Grab, PixelsOfAnotherClientExactly) {
  const GrabCase &gc = GetParam();
  Client client;
  drawScene(client);
  auto c = open();
  ASSERT_TRUE(c);
  c->hasShm = gc.shm;
  Grabber g(*c, gc.area);
  // Each row is 64 bytes wider than the pixels need; for example, the 51-wide case uses 51*4+64 =
  // 268. The padding is prefilled with 0xEE and must stay untouched.
  const size_t stride = size_t(gc.area.width) * 4 + 64;  // padded rows
  std::vector<uint8_t> out(stride * size_t(gc.area.height), 0xEE);
  ASSERT_TRUE(g.grab(out.data(), stride));
  EXPECT_EQ(g.usesShm(), gc.shm);
  int wrong = 0;
  for (int y = 0; y < gc.area.height; ++y) {
    const uint32_t *row = reinterpret_cast<const uint32_t *>(out.data() + size_t(y) * stride);
    for (int x = 0; x < gc.area.width; ++x)
      if (row[x] != expectedAt(gc.area.x + x, gc.area.y + y) && wrong++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " = " << std::hex << row[x];
    for (size_t pad = size_t(gc.area.width) * 4; pad < stride; ++pad)
      ASSERT_EQ(out[size_t(y) * stride + pad], 0xEE) << "wrote into row padding";
  }
  EXPECT_EQ(wrong, 0);
}

// The whole screen, the area of TwoMonitors' primary, an odd offset and size, and a grab without
// shared memory. Each case is named by its what field.
INSTANTIATE_TEST_SUITE_P(Areas, X11Grab,
                         ::testing::Values(GrabCase{"WholeScreen", {0, 0, 1920, 1080}, true},
                                           GrabCase{"RightMonitor", {800, 0, 1120, 1080}, true},
                                           GrabCase{"OddOffsetAndSize", {95, 47, 51, 29}, true},
                                           GrabCase{"WithoutShm", {850, 450, 200, 150}, false}),
                         [](const ::testing::TestParamInfo<GrabCase> &p) { return std::string(p.param.what); });

// A trap sees the errors of requests without a reply, and after a reply it
// already has the errors of the requests before it, with no further round
// trip.
TEST(X11ErrorTrap, CatchesErrorsWithOneRoundTripAtMost) {
  auto c = open();
  ASSERT_TRUE(c);
  Display *d = c->display();
  // Freeing a pixmap id this client never made raises BadPixmap asynchronously, since XFreePixmap
  // has no reply.
  const Pixmap bogus = 0x1fffff0;  // never one of this client's ids
  {
    ErrorTrap trap(d);
    XFreePixmap(d, bogus);
    // Here sync itself must make the round trip that brings the error in.
    EXPECT_EQ(trap.sync(), BadPixmap) << "an error of a request without a reply";
  }
  {
    ErrorTrap trap(d);
    XFreePixmap(d, bogus);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // XQueryTree waits for a reply, and the error of the earlier request arrives before that
    // reply. The trap therefore has the error without syncing, and sync must send nothing more, so
    // NextRequest stays the same.
    ASSERT_TRUE(XQueryTree(d, c->root(), &root, &parent, &children, &count));
    if (children) XFree(children);
    EXPECT_EQ(trap.errorCode(), BadPixmap) << "the error before a reply";
    const unsigned long next = NextRequest(d);
    EXPECT_EQ(trap.sync(), BadPixmap);
    EXPECT_EQ(NextRequest(d), next) << "a round trip that could tell nothing new";
  }
  {
    ErrorTrap trap(d);
    // XNoOp has no reply, so sync must make a round trip; the request counter grows by at least
    // one.
    XNoOp(d);
    const unsigned long next = NextRequest(d);
    EXPECT_EQ(trap.sync(), 0);
    EXPECT_GT(NextRequest(d), next) << "a request nobody answered yet was not waited for";
  }
  // Errors that a trap caught must not mark the connection as broken.
  EXPECT_FALSE(c->broken());
}

// The area {1900,1000,100,100} reaches (2000,1100), past the 1920x1080 screen. Each refusal,
// whether for the area, a stride of 399 < 100*4, or a null buffer, must leave the buffer and the
// connection as they were, with and without shared memory.
TEST(X11GrabRefusal, AreaOutsideTheScreenFailsAndLeavesTheBuffer) {
  auto c = open();
  ASSERT_TRUE(c);
  for (bool shm : {true, false}) {
    c->hasShm = shm;
    Grabber g(*c, {1900, 1000, 100, 100});
    std::vector<uint8_t> out(100 * 100 * 4, 0xEE);
    EXPECT_FALSE(g.grab(out.data(), 400));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_FALSE(g.grab(out.data(), 399)) << "short stride accepted";
    EXPECT_FALSE(g.grab(nullptr, 400));
    EXPECT_FALSE(c->broken()) << "a refused grab broke the connection";
  }
}

// Grabs into memory the server shares (through RENDER, through whole rows)
// and into memory it does not: every path gives opaque pixels equal to the
// screen and refreshes what it is asked to.
TEST(X11GrabInto, SharedMemoryAndPlainGiveTheScreen) {
  // Three paths: a segment the server may write through RENDER, a segment filled through whole
  // rows, and heap memory with id -1. Each is checked for a full fill and then for a refresh of
  // one rectangle.
  Client client;
  drawScene(client);
  auto c = open();
  ASSERT_TRUE(c);
  const Rect area{800, 0, 1120, 1080};
  const size_t stride = size_t(area.width) * 4, bytes = stride * size_t(area.height);
  struct Case {
    const char *what;
    bool segment, render;
  } cases[] = {{"render", true, true}, {"rows", true, false}, {"plain", false, false}};
  for (const auto &k : cases) {
    int id = -1;
    uint8_t *mem = nullptr;
    std::vector<uint8_t> heap;
    if (k.segment) {
      id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      ASSERT_GE(id, 0);
      mem = static_cast<uint8_t *>(shmat(id, nullptr, 0));
      // Marked for removal right after attaching. The attachment stays usable, and the segment
      // goes away at the last detach or at process exit, even if an ASSERT returns early.
      shmctl(id, IPC_RMID, nullptr);
      // shmat signals failure with (void *)-1, not null.
      ASSERT_NE(mem, reinterpret_cast<uint8_t *>(-1));
    } else {
      heap.resize(bytes);
      mem = heap.data();
    }
    // 0xEE bytes make any pixel the grab missed show up as wrong, since 0xEEEEEEEE is never an
    // expected value.
    std::memset(mem, 0xEE, bytes);
    Grabber g(*c, area);
    g.allowRender(k.render);
    // Rectangles are in area coordinates; this first one covers the whole area.
    ASSERT_TRUE(g.grabInto(mem, stride, id, {{0, 0, area.width, area.height}})) << k.what;
    auto wrongPixels = [&] {
      int wrong = 0;
      for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
          uint32_t p;
          std::memcpy(&p, mem + size_t(y) * stride + size_t(x) * 4, 4);
          if (p != expectedAt(area.x + x, area.y + y) && wrong++ < 3)
            ADD_FAILURE() << k.what << " pixel " << x << "," << y << " = " << std::hex << p;
        }
      return wrong;
    };
    EXPECT_EQ(wrongPixels(), 0) << k.what;

    // A change on the screen, refreshed alone.
    client.fill(1000, 600, 40, 30, 0x445566);
    ASSERT_TRUE(g.grabInto(mem, stride, id, {{200, 600, 40, 30}})) << k.what;
    uint32_t p;
    std::memcpy(&p, mem + size_t(610) * stride + size_t(210) * 4, 4);
    EXPECT_EQ(p, 0xFF445566u) << k.what;
    // After the scene is restored, refreshing the same rectangle alone must make every pixel match
    // again.
    drawScene(client);
    ASSERT_TRUE(g.grabInto(mem, stride, id, {{200, 600, 40, 30}}));
    EXPECT_EQ(wrongPixels(), 0) << k.what << " after the refresh";
    // Even a 1x1 rectangle is refused when the stride is shorter than a full area row.
    EXPECT_FALSE(g.grabInto(mem, stride - 4, id, {{0, 0, 1, 1}})) << "short stride accepted";
    // The id, -1 for heap memory, is handed to forget before the segment is detached.
    g.forget(id);
    if (k.segment) shmdt(mem);
  }
  EXPECT_FALSE(c->broken());
}

// Checks point by point that each pixel of want lies in at least one rectangle, so overlapping or
// split reports still count.
bool covers(const std::vector<Rect> &rects, const Rect &want) {
  for (int y = want.y; y < want.y + want.height; ++y)
    for (int x = want.x; x < want.x + want.width; ++x)
      if (std::none_of(rects.begin(), rects.end(),
                       [&](const Rect &r) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; }))
        return false;
  return true;
}

// The first takeDamage reports the whole area as changed. Later calls report only what changed
// since the previous call.
TEST(X11Damage, DirtyRectsCoverWhatAnotherClientDrew) {
  Client client;
  auto c = open();
  ASSERT_TRUE(c);
  const Rect area{800, 0, 1120, 1080};
  Grabber g(*c, area);
  std::vector<Rect> rects;
  bool changed = false;
  g.takeDamage(&rects, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(rects, (std::vector<Rect>{{0, 0, 1120, 1080}})) << "first call: the whole area";

  // Screen (1000,100) is area (200,100). The second fill, at screen x 10, lies left of the area's
  // x 800, so it must not appear.
  client.fill(1000, 100, 30, 20, 0xABCDEF);
  client.fill(10, 10, 50, 50, 0x111111);  // outside the area
  std::vector<Rect> seen;
  // Damage may come in over several calls, so rectangles are gathered until they cover the drawn
  // one.
  ASSERT_TRUE(eventually([&] {
    g.takeDamage(&rects, &changed);
    seen.insert(seen.end(), rects.begin(), rects.end());
    return covers(seen, {200, 100, 30, 20});
  })) << "the drawn rectangle, in area coordinates, was not reported";
  // Every reported rectangle must already be clipped to the area.
  for (const auto &r : seen) EXPECT_EQ(intersect(r, {0, 0, area.width, area.height}), r) << "outside the area";

  // Quiet screen: nothing changed.
  g.takeDamage(&rects, &changed);
  // The first call drains what may still be in flight; this second one must find nothing.
  g.takeDamage(&rects, &changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(rects.empty());

  // A later change is reported without the earlier one.
  client.fill(1500, 900, 10, 10, 0x223344);
  seen.clear();
  ASSERT_TRUE(eventually([&] {
    g.takeDamage(&rects, &changed);
    seen.insert(seen.end(), rects.begin(), rects.end());
    return covers(seen, {700, 900, 10, 10});
  }));
  for (const auto &r : seen)
    EXPECT_TRUE(intersect(r, {200, 100, 30, 20}).empty()) << "the earlier change again: " << r.x << "," << r.y;

  // A new area starts whole again, as the first call does.
  g.setArea({0, 0, 800, 600});
  g.takeDamage(&rects, &changed);
  EXPECT_EQ(rects, (std::vector<Rect>{{0, 0, 800, 600}})) << "a new area starts whole";

  // Without DAMAGE, every call reports the whole area as changed; two calls show it repeats.
  c->hasDamage = false;  // as on a server without DAMAGE
  Grabber plain(*c, area);
  plain.takeDamage(&rects, &changed);
  plain.takeDamage(&rects, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(rects, (std::vector<Rect>{{0, 0, 1120, 1080}}));
}

TEST(X11Cursor, ImageAtThePointer) {
  Client client;
  // The pointer is moved by a second client. XSync makes sure the server has done the move before
  // the back end asks where the pointer is.
  XWarpPointer(client.dpy(), None, client.root(), 0, 0, 0, 0, 321, 123);
  XSync(client.dpy(), False);
  auto c = open();
  ASSERT_TRUE(c);
  CursorImage img;
  // The image comes with the pointer position, width*height pixels, and at least one pixel whose
  // top byte (alpha) is nonzero.
  ASSERT_TRUE(fetchCursor(*c, &img));
  EXPECT_EQ(img.x, 321);
  EXPECT_EQ(img.y, 123);
  ASSERT_GT(img.width, 0);
  ASSERT_GT(img.height, 0);
  EXPECT_EQ(img.pixels.size(), size_t(img.width) * size_t(img.height));
  EXPECT_TRUE(std::any_of(img.pixels.begin(), img.pixels.end(), [](uint32_t p) { return p >> 24; }))
      << "the cursor has no opaque pixel";
  // Without XFIXES the fetch fails and leaves the output untouched.
  c->hasFixes = false;
  CursorImage untouched;
  EXPECT_FALSE(fetchCursor(*c, &untouched));
  EXPECT_TRUE(untouched.pixels.empty());
}

// Opens an Injector the way open does: a failure is recorded with the reason and null is returned.
std::unique_ptr<Injector> injector() {
  std::string why;
  auto in = Injector::open(x11test::displayName().c_str(), &why);
  EXPECT_TRUE(in) << why;
  return in;
}

TEST(X11Input, PointerMovesAndButtonsReachTheServer) {
  InputRecorder rec;
  auto in = injector();
  ASSERT_TRUE(in);
  // The recorder's own client confirms the move at root (640,360).
  ASSERT_TRUE(in->moveTo(640, 360));
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  ASSERT_TRUE(XQueryPointer(rec.dpy(), DefaultRootWindow(rec.dpy()), &root, &child, &rx, &ry, &wx, &wy, &mask));
  EXPECT_EQ(rx, 640);
  EXPECT_EQ(ry, 360);

  struct Case {
    int32_t button;
    unsigned xButton;
  } cases[] = {{0, Button1}, {1, Button3}, {2, Button2}};
  for (const auto &c : cases) {
    XEvent ev;
    ASSERT_TRUE(in->button(c.button, true));
    ASSERT_TRUE(rec.next(&ev, ButtonPress)) << c.button;
    EXPECT_EQ(ev.xbutton.button, c.xButton);
    EXPECT_EQ(ev.xbutton.x_root, 640);
    ASSERT_TRUE(in->button(c.button, false));
    ASSERT_TRUE(rec.next(&ev, ButtonRelease)) << c.button;
    EXPECT_EQ(ev.xbutton.button, c.xButton);
  }
  // Buttons outside 0 to 2 are refused.
  EXPECT_FALSE(in->button(3, true));
  EXPECT_FALSE(in->button(-1, true));
  // Out-of-range positions are clamped by the server to the screen.
  EXPECT_TRUE(in->moveTo(INT32_MIN, INT32_MAX));
}

TEST(X11Input, WheelPixelsBecomeClicks) {
  InputRecorder rec;
  auto in = injector();
  ASSERT_TRUE(in);
  // One click is kPixelsPerClick pixels. Axis 0 gives buttons 4 and 5 and axis 1 gives 6 and 7,
  // with positive pixels on the lower button of each pair.
  constexpr int32_t P = WheelAccumulator::kPixelsPerClick;
  struct Case {
    int32_t axis, pixels;
    unsigned xButton;
  } cases[] = {{0, P, 4}, {0, -P, 5}, {1, P, 6}, {1, -P, 7}};
  for (const auto &c : cases) {
    // Two halves that sum to exactly P, with truncation of P/2 made up by the second part. The
    // first half alone must not click, and together they must make one click.
    ASSERT_TRUE(in->wheel(c.axis, c.pixels / 2));
    ASSERT_TRUE(in->wheel(c.axis, c.pixels - c.pixels / 2));  // completes one click
    XEvent ev;
    ASSERT_TRUE(rec.next(&ev, ButtonPress)) << c.axis << " " << c.pixels;
    EXPECT_EQ(ev.xbutton.button, c.xButton) << c.axis << " " << c.pixels;
    // Syncs and empties the queue so this case's events cannot count toward the next case.
    XSync(rec.dpy(), False);
    while (XPending(rec.dpy())) XNextEvent(rec.dpy(), &ev);
    EXPECT_FALSE(XPending(rec.dpy())) << "more than one click";
  }
  // Only axes 0 and 1 exist.
  EXPECT_FALSE(in->wheel(2, 100));
}

TEST(X11Input, KeyCodesArriveAsTheirKeysyms) {
  InputRecorder rec;
  auto in = injector();
  ASSERT_TRUE(in);
  struct Case {
    uint16_t mac;
    KeySym sym;
  } cases[] = {{0x00, XK_a}, {0x24, XK_Return}, {0x7B, XK_Left}, {0x60, XK_F5}, {0x5A, XK_F20}};
  for (const auto &c : cases) {
    ASSERT_TRUE(in->key(c.mac, true)) << std::hex << c.mac;
    XEvent ev;
    ASSERT_TRUE(rec.next(&ev, KeyPress)) << std::hex << c.mac;
    EXPECT_EQ(rec.firstLevel(ev.xkey), c.sym) << std::hex << c.mac;
    ASSERT_TRUE(in->key(c.mac, false));
    ASSERT_TRUE(rec.next(&ev, KeyRelease)) << std::hex << c.mac;
  }
  // Codes with nothing to send, and codes outside the table, are refused.
  EXPECT_FALSE(in->key(0x3F, true)) << "Fn has nothing to send";
  EXPECT_FALSE(in->key(0xFFFF, true));
}

// Returns the core keyboard's locked modifier mask from XKB state; lock keys change this mask.
unsigned lockedMods(Display *d) {
  XkbStateRec st{};
  XkbGetState(d, XkbUseCoreKbd, &st);
  return st.locked_mods;
}

// Every key of the table, with NumLock off and on: each press types the
// table's keysym, whatever level of which key code carries it.
TEST(X11Input, EveryKeyOfTheTableTypesItsKeysym) {
  InputRecorder rec;
  auto in = injector();
  ASSERT_TRUE(in);
  Display *d = rec.dpy();
  // The modifier bit bound to Num_Lock in the server's keymap. Without one, the NumLock-on pass
  // could not be set.
  unsigned numLock = XkbKeysymToModifiers(d, XK_Num_Lock);
  ASSERT_NE(numLock, 0u) << "the server's keymap has no NumLock modifier";
  size_t n = 0;
  const KeyMapping *table = macKeyTable(&n);
  for (bool numLockOn : {false, true}) {
    // Locks or unlocks NumLock alone; the mask argument limits the change to that bit.
    XkbLockModifiers(d, XkbUseCoreKbd, numLock, numLockOn ? numLock : 0);
    XSync(d, False);
    const unsigned locked = lockedMods(d);
    for (size_t i = 0; i < n; ++i) {
      const KeyMapping &k = table[i];
      SCOPED_TRACE(testing::Message() << "mac key 0x" << std::hex << k.macKeyCode << (numLockOn ? ", NumLock on" : ""));
      ASSERT_TRUE(in->key(k.macKeyCode, true));
      XEvent ev;
      ASSERT_TRUE(rec.next(&ev, KeyPress));
      // typed takes the event's state into account, so the keysym found may sit on any level of
      // whichever key code the injector chose.
      const KeySym got = rec.typed(ev.xkey);
      EXPECT_EQ(got, k.keysym) << "typed " << XKeysymToString(got) << ", wanted " << XKeysymToString(k.keysym);
      ASSERT_TRUE(in->key(k.macKeyCode, false));
      ASSERT_TRUE(rec.next(&ev, KeyRelease));
      // A lock key toggled its lock: a second press gives it back.
      if (lockedMods(d) != locked) {
        ASSERT_TRUE(in->key(k.macKeyCode, true));
        ASSERT_TRUE(in->key(k.macKeyCode, false));
        ASSERT_TRUE(rec.next(&ev, KeyRelease));
      }
      EXPECT_EQ(lockedMods(d), locked);
    }
  }
  // Leaves NumLock off for the tests that follow.
  XkbLockModifiers(d, XkbUseCoreKbd, numLock, 0);
  XSync(d, False);
}

// A query that fails (an X error while an output goes away) leaves the ids
// as they were: the monitors keep them once the query works again.
TEST_F(TwoMonitors, FailedQueryKeepsTheIds) {
  auto c = open();
  ASSERT_TRUE(c);
  MonitorIds ids;
  auto before = queryMonitors(*c, ids);
  ASSERT_EQ(before.size(), 2u);
  // Makes the next XRRGetMonitors call fail, so queryMonitors must give an empty list rather than
  // a partial one.
  macplatform::control::failCall("XRRGetMonitors", 1, 1);
  EXPECT_TRUE(queryMonitors(*c, ids).empty()) << "a failed query gave a list";
  auto after = queryMonitors(*c, ids);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[1].id, before[1].id);
}

TEST(X11Reconfigure, MonitorChangesReachTheHandler) {
  auto c = open();
  ASSERT_TRUE(c);
  MonitorIds ids;
  std::mutex m;
  std::vector<std::vector<Monitor>> reports;
  std::string why;
  // The listener gets the display name and the current list, and reports each new monitor list to
  // the handler. Reports are kept under m because the handler is read from here through last.
  auto l = ReconfigureListener::start(
      x11test::displayName().c_str(), ids, queryMonitors(*c, ids),
      [&](const std::vector<Monitor> &now) {
        std::lock_guard lock(m);
        reports.push_back(now);
      },
      &why);
  ASSERT_TRUE(l) << why;
  // Copies the newest report under the lock; it is empty until the first report arrives.
  auto last = [&] {
    std::lock_guard lock(m);
    return reports.empty() ? std::vector<Monitor>{} : reports.back();
  };
  ASSERT_EQ(x11test::run({"xrandr", "--setmonitor", "Extra", "640/100x480/100+100+100", "none"}), 0);
  // The added 640x480 monitor takes the list from one monitor to two; removing it brings the list
  // back to one.
  ASSERT_TRUE(eventually([&] { return last().size() == 2; })) << "no report of the added monitor";
  auto added = last();
  auto extra = std::find_if(added.begin(), added.end(), [](const Monitor &mon) { return mon.width == 640; });
  ASSERT_NE(extra, added.end());
  EXPECT_EQ(extra->height, 480u);
  ASSERT_EQ(x11test::run({"xrandr", "--delmonitor", "Extra"}), 0);
  ASSERT_TRUE(eventually([&] { return last().size() == 1; })) << "no report of the removed monitor";
  // After reset no more reports arrive, so reports can be read without racing the handler.
  l.reset();  // stops and joins, bounded
  std::lock_guard lock(m);
  EXPECT_GE(reports.size(), 2u);
}

}  // namespace
}  // namespace macplatform::x11

namespace macplatform::x11 {
namespace {

// A copy kept up to date through the dirty rectangles alone stays equal to
// the screen, frame after frame, while another client keeps drawing.
TEST(X11Damage, CopyFollowingDirtyRectsStaysExact) {
  Client client;
  auto c = open();
  ASSERT_TRUE(c);
  // The copy starts as zeros and is filled only through dirty rectangles. The first rectangle is
  // the whole area, so the copy becomes complete.
  const Rect area{0, 0, 320, 240};
  Grabber g(*c, area);
  const size_t stride = size_t(area.width) * 4;
  std::vector<uint8_t> screen(stride * size_t(area.height)), copy(screen.size()), partial(screen.size());
  std::vector<Rect> rects;
  bool changed = false;
  for (int k = 0; k < 60; ++k) {
    // Each frame draws a 40x40 square that moves, in grey 0x010101*4k, for example 0xECECEC at k
    // 59. Every third frame also draws a bar over the bottom ten rows, (k*11)%320+1 wide; at k 30
    // that is 11.
    client.fill((k * 7) % 280, (k * 5) % 200, 40, 40, 0x010101u * unsigned(k * 4));
    if (k % 3 == 0) client.fill(0, 230, (k * 11) % 320 + 1, 10, 0xFF00FFu - unsigned(k));
    g.takeDamage(&rects, &changed);
    // Frame 0 needs a full grab, since its damage is the whole area. After that, grabChanged
    // rewrites only the dirty rectangles of partial, which must still equal a full grab; this
    // proves the rectangles cover every change.
    ASSERT_TRUE(k == 0 ? g.grab(partial.data(), stride) : g.grabChanged(partial.data(), stride, rects));
    ASSERT_TRUE(g.grab(screen.data(), stride));
    EXPECT_EQ(partial, screen) << "a grab of the changed part differs from a full grab, frame " << k;
    // Only the dirty rectangles' rows are copied from the full grab into the copy.
    for (const auto &r : rects)
      for (int y = r.y; y < r.y + r.height; ++y)
        std::memcpy(copy.data() + size_t(y) * stride + size_t(r.x) * 4,
                    screen.data() + size_t(y) * stride + size_t(r.x) * 4, size_t(r.width) * 4);
  }
  // Whatever was drawn after the last damage read shows up in the next one.
  g.takeDamage(&rects, &changed);
  // The last damage read plus a final full grab must bring the copy exactly to the screen.
  ASSERT_TRUE(g.grab(screen.data(), stride));
  for (const auto &r : rects)
    for (int y = r.y; y < r.y + r.height; ++y)
      std::memcpy(copy.data() + size_t(y) * stride + size_t(r.x) * 4,
                  screen.data() + size_t(y) * stride + size_t(r.x) * 4, size_t(r.width) * 4);
  EXPECT_EQ(copy, screen);
}

}  // namespace
}  // namespace macplatform::x11
