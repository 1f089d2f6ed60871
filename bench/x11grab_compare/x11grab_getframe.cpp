// Reads N raw frames of the X server's primary display through the
// library's GetFrame, each after a change on the screen, as a capture timer
// would. Used by run.sh; the X server is the one of DISPLAY.
#include "MacShim.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  setenv("MACSHIM_BACKEND", "x11", 1);
  std::vector<CGDirectDisplayID> ids(30);
  if (NativeGetActiveDisplayList(ids.data()) > 30) return 1;
  int w = int(NativeDisplayPixelsWide(ids[0])), h = int(NativeDisplayPixelsHigh(ids[0]));
  if (!CaptureDisplayStreamCreate(ids[0], 0, w, h, kFrameTypeRaw, kFrameSubTypeH264, 60, 0, false)) return 1;
  Display *painter = XOpenDisplay(nullptr);
  if (!painter) return 1;
  GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
  unsigned long sum = 0;
  for (int i = 0; i < frames; ++i) {
    // Something changes every frame, so that no read is an idle one.
    XSetForeground(painter, gc, 0x010203ul * unsigned(i));
    XFillRectangle(painter, DefaultRootWindow(painter), gc, (i * 17) % (w - 64), (i * 11) % (h - 64), 64, 64);
    XSync(painter, False);
    int32_t length = 0, mx = 0, my = 0;
    int64_t pts = 0;
    bool processed = false;
    Byte *buf = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
    if (!buf) return 1;
    sum += buf[size_t(length) / 2];
    CaptureDisplayStreamUnlockFrame(0, buf);
  }
  CaptureDisplayStreamDestroy(0);
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
  std::printf("%lu\n", sum);
  return 0;
}
