// The display list and each display's size, origin and rotation. One
// platform call per export, no state, no lock: safe from any thread.
#include "MacShim.h"

#include <CoreGraphics/CGDirectDisplay.h>

#include <cmath>
#include <cstdint>

namespace {

// The callers allocate room for exactly this many ids.
constexpr uint32_t kMaxDisplays = 30;
constexpr uint32_t kListFailed = 0xFFFFFFFF;
constexpr uint32_t kListEmpty = 0xFFFFFFFE;

// Truncation toward zero; NaN gives 0 and values beyond int32 saturate,
// where a plain conversion would be undefined.
int32_t truncateToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" {

uint32_t NativeGetActiveDisplayList(CGDirectDisplayID *ids) {
  // Without an array the platform would only count, which the callers
  // would take for written ids.
  if (!ids) return kListFailed;
  uint32_t count = 0;
  if (CGGetActiveDisplayList(kMaxDisplays, ids, &count) != kCGErrorSuccess) return kListFailed;
  if (count == 0) return kListEmpty;
  return count < kMaxDisplays ? count : kMaxDisplays;
}

size_t NativeDisplayPixelsWide(CGDirectDisplayID display) { return CGDisplayPixelsWide(display); }

size_t NativeDisplayPixelsHigh(CGDirectDisplayID display) { return CGDisplayPixelsHigh(display); }

int32_t NativeDisplayBoundsLeft(CGDirectDisplayID display) {
  return truncateToInt32(CGDisplayBounds(display).origin.x);
}

int32_t NativeDisplayBoundsTop(CGDirectDisplayID display) { return truncateToInt32(CGDisplayBounds(display).origin.y); }

double NativeDisplayRotation(CGDirectDisplayID display) { return CGDisplayRotation(display); }

}  // extern "C"
