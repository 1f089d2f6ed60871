// X11 back end: the displays are the RandR monitors of the screen.
#pragma once

#include "x11/X11Connection.h"

#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace macplatform::x11 {

struct Monitor {
  uint32_t id = 0;               // non-zero, stable while the monitor exists
  Atom name = 0;                 // the RandR monitor's name (0 for the whole screen)
  bool primary = false;          // true for the first monitor of a list
  bool outputs = false;          // shows on at least one output (else: screen area only)
  int32_t rootX = 0, rootY = 0;  // top-left corner in root coordinates
  int32_t x = 0, y = 0;          // top-left relative to the primary's top-left
  uint32_t width = 0, height = 0;
  double rotation = 0;    // degrees, clockwise
  double refreshHz = 60;  // 60 when the mode does not say
  // The root window's size when the monitor was listed: a monitor may lie
  // partly or wholly outside it, and only what lies inside can be grabbed.
  uint32_t rootWidth = 0, rootHeight = 0;
};

bool operator==(const Monitor &a, const Monitor &b);

// Display ids by monitor name. One registry is shared by every connection
// of the back end, so that a monitor keeps its id whoever lists it. Thread-safe.
class MonitorIds {
 public:
  explicit MonitorIds(uint32_t firstId = 1) : next_(firstId ? firstId : 1) {}
  // The id of `name`, made on first sight (ids count up from firstId and
  // are never reused within the process).
  uint32_t idFor(Atom name);
  // Forgets every name not in `present`: a monitor that comes back later
  // gets a new id.
  void retain(const std::vector<Atom> &present);
  // A pinned name keeps its id through retain calls that miss it (a list
  // read just before the monitor was set).
  void pin(Atom name);
  void unpin(Atom name);

 private:
  std::mutex m_;  // guards ids_, pinned_ and next_
  std::map<Atom, uint32_t> ids_;
  std::vector<Atom> pinned_;
  uint32_t next_;
};

// The monitors, primary first (the one RandR marks primary, else the first
// with an output, else the first it lists), then in RandR's order. Without
// RandR 1.5 or without monitors the whole screen is one display. Empty when
// the query failed (an X error, as when an output goes away during the
// query, or a broken connection): the caller keeps its previous list, and
// `ids` forgets nothing.
// Injectable (control::failCall): "XRRGetMonitors" fails the query.
std::vector<Monitor> queryMonitors(Connection &c, MonitorIds &ids);

// Clockwise degrees of a RandR rotation (RR_Rotate_90 turns the picture
// counter-clockwise, which is 270 clockwise).
double rotationDegrees(Rotation rotation);
// Refresh rate of a mode in Hz; 60 when the timing is unknown.
double refreshRate(const XRRModeInfo *mode);

}  // namespace macplatform::x11
