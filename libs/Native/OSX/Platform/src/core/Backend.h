// The back ends of the window server: one table of (name, connect), one
// connect function per back end that fills every slot of `Backend`.
//
// The choice is made once per process, at the first use of the window
// server: MACSHIM_BACKEND=sim|x11 when set; otherwise x11 when DISPLAY names
// a server that accepts the connection, else sim. The choice is said once
// on stderr ("MacPlatform: back end <name>", with the reason when x11 was
// passed over). An explicit choice is never replaced: when it fails to
// connect (or names no back end of this build) the process gets a window
// server without displays, permissions or input, and the line says why.
#pragma once

#include <CoreGraphics/CGBase.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace macplatform {

struct EventRecord;  // src/Events.h

// A rectangle of whole pixels in a display's own pixel space (0,0 at its
// top-left corner).
struct PixelRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const PixelRect &) const = default;
};

// Ids of a grabbing back end's displays start here; the window server's own
// displays (sim, software) have ids below it.
constexpr CGDirectDisplayID kBackendDisplayIdBase = 0x10000000;

// A display as a back end (or the control API) describes it.
struct DisplaySpec {
  CGDirectDisplayID id = 0;        // non-zero and stable while the display exists
  double x = 0, y = 0;             // origin in the global space; may be fractional
  uint32_t width = 0, height = 0;  // pixels
  double rotation = 0;             // degrees
  double refreshHz = 60;           // 0 or less means 60
};

// One grab of a display. `pixels` points into the back end's own buffer:
// BGRA, alpha 0xFF, `bytesPerRow` >= width * 4; no longer valid after the
// next grab of the same display.
struct BackendFrame {
  const uint8_t *pixels = nullptr;
  size_t bytesPerRow = 0;
  uint32_t width = 0, height = 0;
  // True when the back end cannot tell what changed (first grab, lost
  // damage): the whole display counts as changed.
  bool everything = false;
  // Rectangles changed since the previous grab of this display.
  std::vector<PixelRect> dirty;
};

// The cursor as shown. `pixels` is width * height premultiplied BGRA
// (uint32 little-endian: B in the low byte). `serial` changes whenever the
// image changes.
struct BackendCursor {
  bool visible = false;
  double x = 0, y = 0;  // hot spot in the global display space
  uint32_t width = 0, height = 0;
  int32_t hotX = 0, hotY = 0;
  std::vector<uint32_t> pixels;
  uint64_t serial = 0;
};

// A virtual display as the window system is asked to make it.
struct VirtualDisplayRequest {
  uint32_t width = 0, height = 0;  // pixels
  double refreshHz = 60;
  double widthMm = 0, heightMm = 0;  // 0: from the screen's density
};

// An alert to show to the user (CFUserNotificationDisplayAlert).
struct AlertRequest {
  uint64_t level = 0;  // kCFUserNotification...AlertLevel
  std::string header, message;
  std::optional<std::string> defaultButton, alternateButton, otherButton;  // nullopt: not given
};

// Every slot is filled by the back end's connect function. The window server
// calls grab for one display at a time (never two grabs of one display at
// once); the other slots may be called from any thread.
struct Backend {
  const char *name = "";
  // Its displays, primary first. The window server reads this once after the
  // connect; later changes come in through
  // WindowServer::syncBackendDisplays, which the back end calls from a
  // thread of its own (never from inside a slot).
  std::vector<DisplaySpec> (*displays)() = nullptr;
  // Whether the window server keeps the pixels of these displays itself
  // (the sim: framebuffers in memory) instead of grabbing them.
  bool framebuffersInModel = false;
  // Grabs display `id` into out; false when it cannot (unknown display,
  // server gone).
  bool (*grab)(CGDirectDisplayID id, BackendFrame *out) = nullptr;
  // Optional (null where the back end cannot): grabbing straight into a
  // stream's own surfaces. `damage` takes what changed since the previous
  // take or grab of display `id`, as grab reports it but without pixels
  // (or grabs as grab does, pixels set, where it cannot grab into memory
  // of the reader's);
  // `grabInto` then refreshes at least `region` of `dst` (width x height
  // BGRA, alpha 0xFF, rows of `bytesPerRow`; `shmId` is the System V
  // segment that holds it, or -1) from the screen, and fails when the
  // display no longer has that size. After `forgetMemory`
  // the segment is not written into again.
  bool (*damage)(CGDirectDisplayID id, BackendFrame *out) = nullptr;
  bool (*grabInto)(CGDirectDisplayID id, uint8_t *dst, uint32_t width, uint32_t height, size_t bytesPerRow, int shmId,
                   const std::vector<PixelRect> &region) = nullptr;
  void (*forgetMemory)(CGDirectDisplayID id, int shmId) = nullptr;
  // Optional: waits up to `timeoutNs` for display `id` to change, or for
  // `wakeFd` to become readable. 1 on either (a change may be outside the
  // display, or already taken), 0 when the time ran out, -1 when the back
  // end cannot tell (the caller then waits out the time itself).
  int (*waitChange)(CGDirectDisplayID id, int wakeFd, uint64_t timeoutNs) = nullptr;
  bool (*cursor)(BackendCursor *out) = nullptr;
  // The pointer's hot spot in the global display space, without the image;
  // false when unknown. Optional: without it the cursor slot is asked.
  bool (*pointer)(double *x, double *y) = nullptr;
  // Hands a posted event to the window system; false when it was not
  // injected (recorded only).
  bool (*postEvent)(const EventRecord &event) = nullptr;
  bool (*screenCaptureAllowed)() = nullptr;
  bool (*accessibilityTrusted)() = nullptr;
  // Virtual displays made by the window system itself. Null (sim): they are
  // software displays of the model. Called without any lock of the window
  // server held; each brings the model up to date before it returns. add
  // gives the new display's id, or 0 after saying why once on stderr.
  CGDirectDisplayID (*addVirtualDisplay)(const VirtualDisplayRequest &request) = nullptr;
  bool (*resizeVirtualDisplay)(CGDirectDisplayID id, const VirtualDisplayRequest &request) = nullptr;
  bool (*removeVirtualDisplay)(CGDirectDisplayID id) = nullptr;
  // Shows the alert to the user and blocks until it is answered; false when
  // it cannot be shown. Null (sim): only the control API's responder answers.
  bool (*showAlert)(const AlertRequest &request, uint64_t *response) = nullptr;
};

// A connect function fills every slot of *out and returns true, or returns
// false with the reason in *why and leaves *out alone.
using BackendConnect = bool (*)(Backend *out, std::string *why);

struct BackendEntry {
  const char *name;
  BackendConnect connect;
};

bool connectSimBackend(Backend *out, std::string *why);  // sim/SimBackend.cpp
// Defined in x11/*.cpp when the X11 back end is built. Declared weak, so
// that a build without it links and the table simply lacks "x11".
__attribute__((weak)) bool connectX11Backend(Backend *out, std::string *why);
// Cheap probe: DISPLAY is set and names a server that accepts a connection.
__attribute__((weak)) bool x11ServerReachable();

// The table, in order of preference for the automatic choice (sim last).
const std::vector<BackendEntry> &backendTable();

// The chosen, connected back end (chosen at the first call).
const Backend &backend();

}  // namespace macplatform
