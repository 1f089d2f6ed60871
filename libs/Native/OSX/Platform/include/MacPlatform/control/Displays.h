// Control API, displays: the simulated displays, drawing, the cursor, frame
// stepping and display-stream introspection.
//
// Injectable calls of this area (control::failCall):
// "CGDisplayStreamCreateWithDispatchQueue" (gives NULL), "CGDisplayStreamStart",
// "CGDisplayStreamStop", "CGGetActiveDisplayList",
// "CGDisplayRegisterReconfigurationCallback".
//
// The default world (after start-up and control::reset()): one 1920 x 1080
// main display, id 1, at (0, 0), 60 Hz, showing the desktop picture with an
// animated block; streams run in real time; the cursor visible at (0, 0);
// no reconfiguration callback registered.
#pragma once

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGDisplayStream.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace macplatform::control {

// --- Displays (each change notifies the reconfiguration callbacks) -------

// A new simulated display; returns its fresh id, or 0 for a size of 0 or
// above 16384. It shows the desktop picture, still (only the default main
// display has the moving block).
CGDirectDisplayID addDisplay(uint32_t width, uint32_t height, double x = 0, double y = 0, double refreshHz = 60);
// False for an unknown id. Running streams of a removed display are stopped
// (each gets its Stopped invocation).
bool removeDisplay(CGDirectDisplayID display);
// Removes every display (the display list then is empty).
void removeAllDisplays();
bool moveDisplay(CGDirectDisplayID display, double x, double y);
// Rotation is reported as set; the pixel size stays as it is.
bool rotateDisplay(CGDirectDisplayID display, double degrees);
bool resizeDisplay(CGDirectDisplayID display, uint32_t width, uint32_t height);
bool setRefreshRate(CGDirectDisplayID display, double refreshHz);
bool setMainDisplay(CGDirectDisplayID display);
// Waits (bounded) until every reconfiguration notice so far was delivered.
bool waitForReconfigurationNotices(int timeoutMs = 2000);
// When on, an injected failure of CGGetActiveDisplayList still writes the
// ids and the count before returning its status (a defect seen in the
// field); off by default.
void setFailedDisplayListWritesCount(bool on);

// --- Drawing --------------------------------------------------------------

// A colour as BGRA bytes in memory order, packed little-endian: 0xAARRGGBB.
constexpr uint32_t bgra(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0xFF) {
  return (uint32_t(a) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}
// Clipped to the display; false for an unknown display (or one whose pixels
// the back end owns).
bool fillRect(CGDirectDisplayID display, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour);
bool writePixels(CGDirectDisplayID display, int32_t x, int32_t y, int32_t width, int32_t height,
                 const uint8_t *bgraPixels, size_t bytesPerRow);
// The display's pixels, packed rows of width * 4 bytes; empty for an unknown
// display.
std::vector<uint8_t> readDisplay(CGDirectDisplayID display, uint32_t *width = nullptr, uint32_t *height = nullptr);
// The colour the desktop picture has at (x, y) of a display of that size
// (what a fresh display shows where nothing was drawn).
uint32_t desktopPixel(uint32_t width, uint32_t height, uint32_t x, uint32_t y);
// The moving block of the default main display's desktop (on by default).
void setAnimation(bool on);

// --- Cursor (sim back end) ------------------------------------------------

// Hot spot in the global display space.
void setCursorPosition(double x, double y);
void setCursorVisible(bool visible);
// The cursor image: width * height premultiplied BGRA pixels (0xAARRGGBB).
// An empty or inconsistent image (or one above 256 x 256) restores the
// default arrow.
void setCursorImage(uint32_t width, uint32_t height, int32_t hotX, int32_t hotY, const std::vector<uint32_t> &pixels);

// --- Frame delivery -------------------------------------------------------

enum class FrameMode {
  RealTime,  // running streams deliver at their display's refresh rate
  Manual,    // running streams deliver only on stepFrames()
};
void setFrameMode(FrameMode mode);
FrameMode frameMode();
// Manual mode: advances the animation one step, then every running stream
// produces one frame (delivered asynchronously on its queue). Returns the
// number of streams stepped.
size_t stepFrames();
// One frame of one running stream now, in either mode; the animation is not
// advanced. False for a stream that is not running.
bool stepStream(CGDisplayStreamRef stream);
// Hands the stream's handler exactly this invocation, running or not:
// `surface` may be NULL, `withUpdate` false passes a NULL update. False for
// a NULL stream.
bool deliverFrame(CGDisplayStreamRef stream, CGDisplayStreamFrameStatus status, IOSurfaceRef surface,
                  const std::vector<CGRect> &dirtyRects, bool withUpdate = true, uint64_t displayTime = 0);
// Waits (bounded) until every invocation of the stream queued so far has
// returned and let go of what it held. False on time-out or a NULL stream.
bool waitForStream(CGDisplayStreamRef stream, int timeoutMs = 5000);
// The same for every stream there is, released ones included: once it
// returns true, a released stream whose invocations have run has freed its
// surface pool and its handler.
bool waitForAllStreams(int timeoutMs = 5000);

// --- Introspection --------------------------------------------------------

struct SurfaceInfo {
  IOSurfaceRef surface;  // not retained
  int32_t useCount;      // as IOSurfaceGetUseCount gives it
  uint64_t frames;       // frames drawn into it
};
struct StreamInfo {
  CGDisplayStreamRef stream;  // not retained; identity only
  CGDirectDisplayID display;
  size_t outputWidth, outputHeight;
  bool running;
  bool showCursor;                // as read from the properties
  std::vector<SurfaceInfo> pool;  // two made at the first start, more as frames need them
  uint64_t starts, stops;         // successful starts and stops of running streams
  uint64_t delivered;             // complete frames handed to the handler
  uint64_t idle;                  // idle invocations
  uint64_t dropped;               // frames dropped for want of a free surface
  uint64_t invocations;           // every handler invocation so far (all statuses)
};
// Live streams; display 0 gives the streams of every display.
std::vector<StreamInfo> streams(CGDirectDisplayID display = 0);
// False for a NULL stream.
bool streamInfo(CGDisplayStreamRef stream, StreamInfo *out);

}  // namespace macplatform::control
