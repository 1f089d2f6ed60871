// The two X clients of run.sh, on the X server of DISPLAY:
//   x11grab_getframe paint full|small FPS   paints at FPS until killed: the
//       whole screen a new colour each frame, or one 64 x 64 square moving
//   x11grab_getframe read FPS                reads raw frames of the primary
//       display through CaptureDisplayStreamGetFrame at FPS until killed, as
//       a capture timer does (the caller's own copy of the bytes is left
//       out, as ffmpeg's null output has none)
// Both pace themselves on an absolute schedule, so that a late frame does
// not shift the ones after it.
#include "MacShim.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
volatile unsigned g_sink = 0;

int paint(bool full, int fps) {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  const auto period = std::chrono::nanoseconds(1000000000 / fps);
  auto next = Clock::now();
  for (unsigned i = 0;; ++i) {
    XSetForeground(d, gc, 0x010203ul * (i % 80) + 0x202020ul);
    if (full)
      XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, unsigned(w), unsigned(h));
    else
      XFillRectangle(d, DefaultRootWindow(d), gc, int(i * 17) % (w - 64), int(i * 11) % (h - 64), 64, 64);
    XSync(d, False);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

int read(int fps) {
  setenv("MACSHIM_BACKEND", "x11", 1);
  std::vector<CGDirectDisplayID> ids(30);
  if (NativeGetActiveDisplayList(ids.data()) > 30) return 1;
  int w = int(NativeDisplayPixelsWide(ids[0])), h = int(NativeDisplayPixelsHigh(ids[0]));
  if (!CaptureDisplayStreamCreate(ids[0], 0, w, h, kFrameTypeRaw, kFrameSubTypeH264, fps, 0, false)) return 1;
  const auto period = std::chrono::nanoseconds(1000000000 / fps);
  auto next = Clock::now();
  for (;;) {
    int32_t length = 0, mx = 0, my = 0;
    int64_t pts = 0;
    bool processed = false;
    Byte *buf = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
    if (!buf) return 1;
    g_sink = g_sink + buf[size_t(length) / 2];
    CaptureDisplayStreamUnlockFrame(0, buf);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && !std::strcmp(argv[1], "paint")) return paint(!std::strcmp(argv[2], "full"), std::atoi(argv[3]));
  if (argc >= 3 && !std::strcmp(argv[1], "read")) return read(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: %s paint full|small FPS | read FPS\n", argv[0]);
  return 2;
}
