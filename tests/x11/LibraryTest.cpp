// The library's exports on the X11 back end: displays, raw and encoded
// capture, input, reconfiguration notices and permissions, each checked
// against what other X clients see and draw.
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "MacShim.h"
#include "Sanitizers.h"
#include "Wait.h"
#include "InputRecorder.h"
#include "XvfbSession.h"

#include <CoreGraphics/CGDirectDisplay.h>
#include <MacPlatform/control/Displays.h>
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using macshim_test::eventually;
using x11test::Client;
using x11test::InputRecorder;

// The display list once the back end has caught up with the server's
// monitors (their changes arrive asynchronously).
std::vector<CGDirectDisplayID> displaysOnceCount(uint32_t count) {
  std::vector<CGDirectDisplayID> ids(30);
  eventually([&] { return NativeGetActiveDisplayList(ids.data()) == count; });
  uint32_t n = NativeGetActiveDisplayList(ids.data());
  ids.resize(n <= 30 ? n : 0);
  return ids;
}

class Monitors : public ::testing::Test {
 protected:
  void TearDown() override {
    x11test::resetMonitors();
    displaysOnceCount(1);
  }
  void set(const char *name, const char *geometry, const char *output = "none") {
    ASSERT_EQ(x11test::run({"xrandr", "--setmonitor", name, geometry, output}), 0);
  }
};

TEST_F(Monitors, DisplayListAndGeometryFollowTheServer) {
  set("*P", "1120/300x1080/300+800+0", "screen");
  set("L", "800/200x600/150+0+0");
  auto ids = displaysOnceCount(2);
  ASSERT_EQ(ids.size(), 2u);
  struct Want {
    size_t w, h;
    int32_t left, top;
  } want[] = {{1120, 1080, 0, 0}, {800, 600, -800, 0}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(ids[i], 0u);
    EXPECT_EQ(NativeDisplayPixelsWide(ids[i]), want[i].w) << i;
    EXPECT_EQ(NativeDisplayPixelsHigh(ids[i]), want[i].h) << i;
    EXPECT_EQ(NativeDisplayBoundsLeft(ids[i]), want[i].left) << i;
    EXPECT_EQ(NativeDisplayBoundsTop(ids[i]), want[i].top) << i;
    EXPECT_EQ(NativeDisplayRotation(ids[i]), 0.0) << i;
  }
  std::vector<CGDirectDisplayID> again(30);
  ASSERT_EQ(NativeGetActiveDisplayList(again.data()), 2u);
  EXPECT_EQ(again[0], ids[0]) << "ids changed by a list call";
  EXPECT_EQ(again[1], ids[1]);
}

// Notices arrive on the notifier thread, which outlives the tests: the
// record is never destroyed.
struct Notices {
  std::mutex m;  // guards list
  std::vector<std::pair<CGDirectDisplayID, CGDisplayChangeSummaryFlags>> list;
};
Notices &g_notices = *new Notices;
std::atomic<int> g_begins{0};
std::atomic<void *> g_userInfo{nullptr};

void recordNotice(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags, void *) {
  if (flags & kCGDisplayBeginConfigurationFlag) {
    ++g_begins;
    return;
  }
  std::lock_guard lock(g_notices.m);
  g_notices.list.push_back({id, flags});
}

void recordUserInfo(CGDirectDisplayID, CGDisplayChangeSummaryFlags, void *userInfo) { g_userInfo = userInfo; }

// Whether a notice with `flag` came for a display that `which` accepts
// (notices of earlier tests' changes may still arrive).
template <class Which>
bool noticed(CGDisplayChangeSummaryFlags flag, Which which, CGDirectDisplayID *id) {
  std::lock_guard lock(g_notices.m);
  for (auto &[d, f] : g_notices.list)
    if ((f & flag) && which(d)) {
      *id = d;
      return true;
    }
  return false;
}

TEST_F(Monitors, ChangesCallTheRegisteredFunction) {
  ASSERT_EQ(CaptureDisplayRegisterReconfigurationCallback(recordNotice), 0);
  int marker = 0;
  ASSERT_EQ(CGDisplayRegisterReconfigurationCallback(recordUserInfo, &marker), kCGErrorSuccess);
  set("Extra", "640/100x480/100+1280+600");
  CGDirectDisplayID added = 0, removed = 0;
  auto is640 = [](CGDirectDisplayID d) { return NativeDisplayPixelsWide(d) == 640u; };
  ASSERT_TRUE(eventually([&] { return noticed(kCGDisplayAddFlag, is640, &added); })) << "no add notice";
  EXPECT_GE(g_begins.load(), 1) << "no begin notice";
  EXPECT_EQ(g_userInfo.load(), &marker) << "user info not passed on";
  ASSERT_EQ(x11test::run({"xrandr", "--delmonitor", "Extra"}), 0);
  auto isAdded = [&](CGDirectDisplayID d) { return d == added; };
  EXPECT_TRUE(eventually([&] { return noticed(kCGDisplayRemoveFlag, isAdded, &removed); })) << "no remove notice";
  EXPECT_EQ(CGDisplayRemoveReconfigurationCallback(recordUserInfo, &marker), kCGErrorSuccess);
}

// What the callback heard of one change: each Begin with the display list
// as the callback read it then, and every other notice.
struct Heard {
  std::mutex m;  // guards everything below
  std::vector<std::pair<CGDirectDisplayID, std::vector<CGDirectDisplayID>>> begins;
  std::vector<std::pair<CGDirectDisplayID, CGDisplayChangeSummaryFlags>> changes;
};
Heard &g_heard = *new Heard;

void hearChange(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags, void *) {
  std::lock_guard lock(g_heard.m);
  if (flags & kCGDisplayBeginConfigurationFlag) {
    std::vector<CGDirectDisplayID> list(30);
    uint32_t n = NativeGetActiveDisplayList(list.data());
    list.resize(n <= 30 ? n : 0);
    g_heard.begins.push_back({id, list});
  } else {
    g_heard.changes.push_back({id, flags});
  }
}

// Three monitors, the main one among them, go in one request burst.
TEST_F(Monitors, BeginPrecedesTheChangeOncePerDisplayAndAGoingDisplayIsNeverMain) {
  set("*P", "1120/300x1080/300+800+0", "screen");
  set("A", "200/50x200/50+0+0");
  set("B", "200/50x200/50+200+0");
  set("C", "200/50x200/50+400+0");
  auto before = displaysOnceCount(4);
  ASSERT_EQ(before.size(), 4u);
  auto idOfX = [&](int32_t left) {
    for (auto id : before)
      if (NativeDisplayBoundsLeft(id) == left && NativeDisplayPixelsWide(id) == 200u) return id;
    return CGDirectDisplayID(0);
  };
  const CGDirectDisplayID p = before[0], a = idOfX(-800), b = idOfX(-600), c = idOfX(-400);
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(CGDisplayRegisterReconfigurationCallback(hearChange, nullptr), kCGErrorSuccess);
  {
    x11test::Client client;
    for (const char *name : {"P", "A", "B"})
      XRRDeleteMonitor(client.dpy(), client.root(), XInternAtom(client.dpy(), name, False));
    XSync(client.dpy(), False);
  }
  // C stays, and the server's own monitor of the output comes back.
  auto after = displaysOnceCount(2);
  ASSERT_EQ(after.size(), 2u);
  ASSERT_TRUE(macplatform::control::waitForReconfigurationNotices(2000));
  ASSERT_EQ(CGDisplayRemoveReconfigurationCallback(hearChange, nullptr), kCGErrorSuccess);
  std::lock_guard lock(g_heard.m);
  std::map<CGDirectDisplayID, int> beginsOf;
  for (const auto &[id, list] : g_heard.begins) {
    ++beginsOf[id];
    for (CGDirectDisplayID gone : {p, a, b})
      EXPECT_NE(std::find(list.begin(), list.end(), gone), list.end())
          << "a Begin notice came after display " << gone << " was already gone";
  }
  for (auto [id, n] : beginsOf) EXPECT_EQ(n, 1) << "Begin notices for display " << id;
  for (CGDirectDisplayID gone : {p, a, b}) {
    EXPECT_EQ(beginsOf[gone], 1) << "no Begin notice for display " << gone;
    for (const auto &[id, flags] : g_heard.changes)
      EXPECT_FALSE(id == gone && (flags & kCGDisplaySetMainFlag)) << "display " << id << " made main as it went";
  }
  EXPECT_EQ(CGMainDisplayID(), after[0]);
  EXPECT_NE(std::find(after.begin(), after.end(), c), after.end());
}

// A frame read through the library, copied out.
std::vector<uint8_t> rawFrame(int32_t handle) {
  int32_t length = 0;
  int64_t pts = 0;
  int32_t mx = 0, my = 0;
  bool processed = false;
  Byte *buf = CaptureDisplayStreamGetFrame(handle, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
  std::vector<uint8_t> copy;
  if (buf && length > 0) copy.assign(buf, buf + length);
  if (buf) CaptureDisplayStreamUnlockFrame(handle, buf);
  return copy;
}

uint32_t pixelAt(const std::vector<uint8_t> &frame, int width, int x, int y) {
  uint32_t p;
  std::memcpy(&p, frame.data() + (size_t(y) * size_t(width) + size_t(x)) * 4, 4);
  return p;
}

TEST(X11Library, RawFramesAreWhatAnotherClientDrew) {
  auto ids = displaysOnceCount(1);
  ASSERT_EQ(ids.size(), 1u);
  const int w = x11test::kScreenWidth, h = x11test::kScreenHeight;
  Client client;
  client.fill(0, 0, w, h, 0x0A0B0C);
  client.fill(10, 20, 300, 100, 0xFF8000);
  client.fill(1900, 1060, 20, 20, 0x00FFFF);
  ASSERT_TRUE(CaptureDisplayStreamCreate(ids[0], 0, w, h, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false));
  auto expected = [&](int x, int y) -> uint32_t {
    if (x >= 10 && x < 310 && y >= 20 && y < 120) return 0xFFFF8000;
    if (x >= 1900 && y >= 1060) return 0xFF00FFFF;
    return 0xFF0A0B0C;
  };
  std::vector<uint8_t> frame;
  auto exact = [&] {
    frame = rawFrame(0);
    if (frame.size() != size_t(w) * size_t(h) * 4) return false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (pixelAt(frame, w, x, y) != expected(x, y)) return false;
    return true;
  };
  EXPECT_TRUE(eventually(exact)) << "raw frame differs from the drawing";
  // A later drawing shows up as well.
  client.fill(500, 500, 8, 8, 0x123456);
  EXPECT_TRUE(eventually([&] {
    frame = rawFrame(0);
    return frame.size() == size_t(w) * size_t(h) * 4 && pixelAt(frame, w, 503, 503) == 0xFF123456u;
  }));
  CaptureDisplayStreamDestroy(0);
}

// A change is read within a frame time: a read made just over one frame
// time after another client painted never hands back the picture before
// it, whatever the phase of the change against the stream's own grabs (the
// wait before each paint varies it). A stream that grabs on a blind tick
// misses about one such read in sixteen; eighty rounds let it pass about
// once in 170 runs. A sanitizer build grabs a whole screen several times
// slower, and a loaded machine slower still: there the read waits three
// frame times, which still catches a stream that misses a change.
TEST(X11Library, AReadAFrameTimeAfterAChangeHasIt) {
  auto ids = displaysOnceCount(1);
  ASSERT_EQ(ids.size(), 1u);
  const int w = x11test::kScreenWidth, h = x11test::kScreenHeight;
  constexpr int kFps = 50, kRounds = 80;
  const auto frameTime = std::chrono::microseconds(1000000 / kFps);
  Client client;
  client.fill(0, 0, w, h, 0x000000);
  ASSERT_TRUE(CaptureDisplayStreamCreate(ids[0], 0, w, h, kFrameTypeRaw, kFrameSubTypeH264, kFps, 0, false));
  ASSERT_TRUE(eventually([&] {
    auto frame = rawFrame(0);
    return frame.size() == size_t(w) * size_t(h) * 4 && pixelAt(frame, w, w / 2, h / 2) == 0xFF000000u;
  }));
  int stale = 0;
  std::vector<int> staleRounds;
  for (int round = 0; round < kRounds; ++round) {
    // Phases spread over a frame time, in a fixed order.
    std::this_thread::sleep_for(frameTime * ((round * 7) % 20) / 20);
    const unsigned long rgb = 0x102030ul + 0x010101ul * unsigned(round);
    client.fill(0, 0, w, h, rgb);  // the whole screen: the longest grab
    std::this_thread::sleep_for(macshim_test::kSanitized ? frameTime * 3 : frameTime * 21 / 20);
    auto frame = rawFrame(0);
    ASSERT_EQ(frame.size(), size_t(w) * size_t(h) * 4);
    if (pixelAt(frame, w, w / 2, h / 2) != (0xFF000000u | rgb)) {
      ++stale;
      staleRounds.push_back(round);
    }
  }
  size_t surfaces = 0;
  for (const auto &st : macplatform::control::streams(ids[0])) surfaces = std::max(surfaces, st.pool.size());
  EXPECT_EQ(stale, 0) << "reads that handed back the previous picture, of " << kRounds << "; the first in round "
                      << (staleRounds.empty() ? -1 : staleRounds[0]) << "; surfaces made: " << surfaces;
  CaptureDisplayStreamDestroy(0);
}

TEST(X11Library, CursorOnlyWhenAsked) {
  auto ids = displaysOnceCount(1);
  ASSERT_EQ(ids.size(), 1u);
  const int w = x11test::kScreenWidth, h = x11test::kScreenHeight;
  Client client;
  client.fill(0, 0, w, h, 0x808080);
  XWarpPointer(client.dpy(), None, client.root(), 0, 0, 0, 0, 700, 400);
  XSync(client.dpy(), False);
  ASSERT_TRUE(CaptureDisplayStreamCreate(ids[0], 0, w, h, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false));
  ASSERT_TRUE(CaptureDisplayStreamCreate(ids[0], 1, w, h, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, true));
  // Anything but the background within 32 pixels of the pointer.
  auto marked = [&](const std::vector<uint8_t> &f) {
    for (int y = 368; y < 432; ++y)
      for (int x = 668; x < 732; ++x)
        if (pixelAt(f, w, x, y) != 0xFF808080u) return true;
    return false;
  };
  std::vector<uint8_t> off, on;
  EXPECT_TRUE(eventually([&] {
    on = rawFrame(1);
    return on.size() == size_t(w) * size_t(h) * 4 && marked(on);
  })) << "cursor missing with kCGDisplayStreamShowCursor true";
  EXPECT_TRUE(eventually([&] {
    off = rawFrame(0);
    return off.size() == size_t(w) * size_t(h) * 4 && pixelAt(off, w, 5, 5) == 0xFF808080u;
  }));
  EXPECT_FALSE(off.empty() || marked(off)) << "cursor drawn with kCGDisplayStreamShowCursor false";
  CaptureDisplayStreamDestroy(1);
  CaptureDisplayStreamDestroy(0);
}

// Luma of BGRA as BT.709 limited range, the encoder's matrix.
double luma(uint32_t p) {
  double r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return 16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219.0 / 255.0;
}

// The animated client's picture k, as BGRA. The client draws it into a
// pixmap and copies that to the screen in one request, so that no grab can
// see half a picture.
constexpr int kEw = 320, kEh = 240;
void drawAnimation(Client *client, int k, std::vector<uint32_t> *picture) {
  Pixmap pm = 0;
  GC gc = nullptr;
  if (client) {
    pm = XCreatePixmap(client->dpy(), client->root(), kEw, kEh, 24);
    gc = XCreateGC(client->dpy(), pm, 0, nullptr);
  }
  auto fill = [&](int x, int y, int w, int h, uint32_t rgb) {
    if (client) {
      XSetForeground(client->dpy(), gc, rgb);
      XFillRectangle(client->dpy(), pm, gc, x, y, unsigned(w), unsigned(h));
    }
    if (picture)
      for (int yy = y; yy < y + h && yy < kEh; ++yy)
        for (int xx = x; xx < x + w && xx < kEw; ++xx) (*picture)[size_t(yy) * kEw + size_t(xx)] = 0xFF000000u | rgb;
  };
  for (int bar = 0; bar < 8; ++bar) fill(bar * 40, 0, 40, kEh, uint32_t(0x1F3F5F + bar * 0x141008));
  fill((k * 3) % (kEw - 48), 60 + (k % 40), 48, 48, 0xF0E020);
  fill(0, 200, (k * 5) % kEw + 1, 16, 0x2040F0);
  if (client) {
    XCopyArea(client->dpy(), pm, client->root(), gc, 0, 0, kEw, kEh, 0, 0);
    XFreeGC(client->dpy(), gc);
    XFreePixmap(client->dpy(), pm);
    XSync(client->dpy(), False);
  }
}

TEST_F(Monitors, EncodedCaptureOfAnAnimatedClientDecodes) {
  set("E", "320/80x240/60+0+0");
  auto ids = displaysOnceCount(2);
  ASSERT_EQ(ids.size(), 2u);
  CGDirectDisplayID e = 0;
  for (auto id : ids)
    if (NativeDisplayPixelsWide(id) == size_t(kEw)) e = id;
  ASSERT_NE(e, 0u);
  ASSERT_TRUE(CaptureDisplayStreamCreate(e, 0, kEw, kEh, kFrameTypeEncoded, kFrameSubTypeH264, 30, 0, false));
  Client client;
  std::vector<std::vector<uint8_t>> units;  // one read's output each
  constexpr int kFrames = 250;
  for (int k = 0; k < kFrames; ++k) {
    drawAnimation(&client, k, nullptr);
    int32_t length = 0, mx = 0, my = 0;
    int64_t pts = 0;
    bool processed = false;
    Byte *buf = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, &length, &pts, &mx, &my, &processed, k == 0);
    if (buf && length > 0) units.emplace_back(buf, buf + length);
    if (buf) CaptureDisplayStreamUnlockFrame(0, buf);
    // At the pace of a capture timer, so that the stream delivers the
    // pictures as they come rather than the encoder dropping most of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 60));
  }
  CaptureDisplayStreamDestroy(0);
  ASSERT_FALSE(units.empty()) << "no encoded output";

  std::vector<std::vector<uint32_t>> pictures(kFrames, std::vector<uint32_t>(size_t(kEw) * kEh));
  for (int k = 0; k < kFrames; ++k) drawAnimation(nullptr, k, &pictures[size_t(k)]);

  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_TRUE(codec);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  int decoded = 0;
  double worst = 1e9;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ASSERT_EQ(frame->width, kEw);
      ASSERT_EQ(frame->height, kEh);
      // The frame shows one of the pictures drawn by then: find it on a
      // coarse grid first, then measure it on every pixel.
      auto psnrOf = [&](int k, int step) {
        double se = 0;
        int n = 0;
        for (int y = 0; y < kEh; y += step)
          for (int x = 0; x < kEw; x += step, ++n) {
            double d = frame->data[0][size_t(y) * size_t(frame->linesize[0]) + size_t(x)] -
                       luma(pictures[size_t(k)][size_t(y) * kEw + size_t(x)]);
            se += d * d;
          }
        double mse = se / n;
        return mse <= 1e-10 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
      };
      int bestK = 0;
      double coarse = -1;
      for (int k = 0; k < kFrames; ++k)
        if (double p = psnrOf(k, 4); p > coarse) coarse = p, bestK = k;
      double best = psnrOf(bestK, 1);
      worst = std::min(worst, best);
      ++decoded;
    }
  };
  // A read may carry several access units back to back: the parser splits
  // them.
  AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
  ASSERT_TRUE(parser);
  std::vector<uint8_t> all;
  for (auto &unit : units) all.insert(all.end(), unit.begin(), unit.end());
  all.resize(all.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t *data = all.data();
  int left = int(all.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  for (bool flushing = false;;) {
    uint8_t *out = nullptr;
    int outSize = 0;
    int used = av_parser_parse2(parser, ctx, &out, &outSize, flushing ? nullptr : data, flushing ? 0 : left,
                                AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (!flushing) {
      data += used;
      left -= used;
    }
    if (outSize > 0) {
      pkt->data = out;
      pkt->size = outSize;
      EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
      take();
    }
    if (flushing && outSize == 0) break;
    if (left == 0) flushing = true;
  }
  av_parser_close(parser);
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  EXPECT_GE(decoded, kFrames * 4 / 5) << "too few frames decoded; reads with output: " << units.size();
  EXPECT_GE(worst, 35.0) << "a decoded frame matches no drawn picture";
}

TEST_F(Monitors, InputLandsInRootCoordinates) {
  set("*P", "1120/300x1080/300+800+0", "screen");
  set("L", "800/200x600/150+0+0");
  ASSERT_EQ(displaysOnceCount(2).size(), 2u);
  ASSERT_TRUE(NativeHasAccessibilityAccess());
  InputRecorder rec;
  int x = 0, y = 0;
  NativeMouseMove(-700, 50, 0, 0, 0, 0);  // on the monitor left of the primary
  rec.pointer(&x, &y);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 50);
  NativeMouseButton(200, 300, 1, true, 1, 0.5, 0, 0, 0);
  XEvent ev;
  ASSERT_TRUE(rec.next(&ev, ButtonPress));
  EXPECT_EQ(ev.xbutton.button, unsigned(Button3));
  EXPECT_EQ(ev.xbutton.x_root, 1000);
  EXPECT_EQ(ev.xbutton.y_root, 300);
  NativeMouseButton(200, 300, 1, false, 1, 0, 0, 0, 0);
  ASSERT_TRUE(rec.next(&ev, ButtonRelease));
  NativeMouseWheel(0, -25);  // two clicks down, 5 pixels kept
  NativeMouseWheel(0, -5);   // the third
  int downs = 0;
  while (rec.next(&ev, ButtonPress)) {
    EXPECT_EQ(ev.xbutton.button, 5u);
    if (++downs == 3) break;
  }
  EXPECT_EQ(downs, 3);
  struct ButtonCase {
    int32_t button;
    unsigned xButton;
  } buttons[] = {{0, Button1}, {1, Button3}, {2, Button2}};
  for (const auto &b : buttons) {
    NativeMouseButton(200, 300, b.button, true, 1, 0, 0, 0, 0);
    ASSERT_TRUE(rec.next(&ev, ButtonPress)) << b.button;
    EXPECT_EQ(ev.xbutton.button, b.xButton) << b.button;
    NativeMouseButton(200, 300, b.button, false, 1, 0, 0, 0, 0);
    ASSERT_TRUE(rec.next(&ev, ButtonRelease)) << b.button;
    EXPECT_EQ(ev.xbutton.button, b.xButton) << b.button;
  }
  // Horizontal: positive scrolls left (button 6), negative right (7).
  for (auto [amount, xButton] : {std::pair<int32_t, unsigned>{10, 6}, {-10, 7}}) {
    NativeMouseWheel(1, amount);
    ASSERT_TRUE(rec.next(&ev, ButtonPress)) << amount;
    EXPECT_EQ(ev.xbutton.button, xButton) << amount;
  }
  NativeKeyboardButton(0x10024, true);  // upper bits dropped: Return
  ASSERT_TRUE(rec.next(&ev, KeyPress));
  EXPECT_EQ(XLookupKeysym(&ev.xkey, 0), KeySym(XK_Return));
  NativeKeyboardButton(0x24, false);
  ASSERT_TRUE(rec.next(&ev, KeyRelease));
}

// Only what lies inside the root window can be grabbed: a monitor reaching
// past it shows that part, and black beyond; one wholly outside is black.
TEST_F(Monitors, MonitorPastTheScreenIsCapturedAsFarAsItLiesInside) {
  set("Edge", "400/100x300/100+1720+900");
  set("Out", "100/30x100/30+2000+0");
  auto ids = displaysOnceCount(3);
  ASSERT_EQ(ids.size(), 3u);
  CGDirectDisplayID edge = 0, out = 0;
  for (auto id : ids) {
    if (NativeDisplayPixelsWide(id) == 400u) edge = id;
    if (NativeDisplayPixelsWide(id) == 100u) out = id;
  }
  ASSERT_TRUE(edge && out);
  Client client;
  client.fill(1720, 900, 200, 180, 0x336699);
  ASSERT_TRUE(CaptureDisplayStreamCreate(edge, 0, 400, 300, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false));
  ASSERT_TRUE(CaptureDisplayStreamCreate(out, 1, 100, 100, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false));
  std::vector<uint8_t> frame;
  EXPECT_TRUE(eventually([&] {
    frame = rawFrame(0);
    return frame.size() == 400u * 300 * 4 && pixelAt(frame, 400, 0, 0) == 0xFF336699u &&
           pixelAt(frame, 400, 199, 179) == 0xFF336699u;
  })) << "the part inside the screen is not what was drawn";
  if (frame.size() == 400u * 300 * 4) {
    EXPECT_EQ(pixelAt(frame, 400, 200, 0), 0xFF000000u);
    EXPECT_EQ(pixelAt(frame, 400, 0, 180), 0xFF000000u);
    EXPECT_EQ(pixelAt(frame, 400, 399, 299), 0xFF000000u);
  }
  frame = rawFrame(1);
  ASSERT_EQ(frame.size(), 100u * 100 * 4) << "no frame of the monitor outside the screen";
  for (size_t i = 0; i < frame.size(); i += 4)
    ASSERT_EQ(pixelAt(frame, 100, int(i / 4 % 100), int(i / 400)), 0xFF000000u);
  CaptureDisplayStreamDestroy(1);
  CaptureDisplayStreamDestroy(0);
}

TEST(X11Library, PermissionsFollowTheServer) {
  EXPECT_TRUE(NativeHasScreenAccess());
  EXPECT_TRUE(NativeHasAccessibilityAccess());
}

}  // namespace
