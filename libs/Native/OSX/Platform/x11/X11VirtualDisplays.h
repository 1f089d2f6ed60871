// X11 back end: virtual displays as real screen area. The root window grows
// by the display's size to the right of everything on it, and a RandR
// monitor without outputs covers the new area, so that X clients can map
// windows there and a window manager sees a monitor. The back end lists it
// like any other monitor and grabs its pixels from the root window.
//
// A process names its monitors "MacShimVD-<token>-<n>" and owns the
// selection "MACSHIM_VD_<token>" for as long as its connection lives. A
// monitor of that name whose selection has no owner belongs to a process
// that is gone: any process of the back end removes it and gives the
// screen area back. The screen size before the first virtual display is
// kept in the root property "_MACSHIM_VD_BASE_SIZE" until the last one goes.
#pragma once

#include "x11/X11Connection.h"
#include "x11/X11Monitors.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace macplatform::x11 {

struct VirtualArea {
  uint32_t width = 0, height = 0;
  double refreshHz = 60;
  uint32_t widthMm = 0, heightMm = 0;  // 0: from the screen's density
};

// The virtual displays of this process. Thread-safe; calls are serialised.
class VirtualDisplays {
 public:
  // `refreshModel` brings the window server's model up to date with the
  // monitors; it is called after every change, without this object's lock.
  VirtualDisplays(std::string displayName, MonitorIds &ids, std::function<void()> refreshModel);
  ~VirtualDisplays();
  VirtualDisplays(const VirtualDisplays &) = delete;
  VirtualDisplays &operator=(const VirtualDisplays &) = delete;

  // The new display's id, or 0 with the reason in *why (the server cannot
  // grow its screen that far, has no RandR 1.5, or refused).
  uint32_t add(const VirtualArea &area, std::string *why);
  // New size in place, or beside everything else when the new size would
  // overlap another monitor. False (nothing changed) for an id that is not
  // ours or a size the server cannot take.
  bool resize(uint32_t id, const VirtualArea &area, std::string *why);
  bool remove(uint32_t id);
  void removeAll();
  // For the process's exit: removes this process's displays without
  // touching the model and gives up the owner selection. Later adds fail.
  void leave();

  // The requested refresh rate of monitor `name` when it is one of ours,
  // else 0.
  double refreshOf(Atom name) const;
  // Whether root point (x, y) lies on one of our displays.
  bool contains(int32_t x, int32_t y) const;
  // The server went away, and our monitors with it.
  void serverLost();

  // Removes the monitors of processes that are gone and fits the screen to
  // what remains; true when it removed something. Any connection.
  static bool removeLeftovers(Connection &c);

 private:
  struct Entry {
    Atom name = 0;
    int32_t x = 0, y = 0;
    VirtualArea area;
  };
  bool ensureConnection(std::string *why);

  const std::string displayName_;
  MonitorIds &ids_;
  const std::function<void()> refreshModel_;
  const std::string token_;

  mutable std::mutex m_;  // guards everything below and the connection
  std::unique_ptr<Connection> c_;
  Window owner_ = 0;  // owns the selection of token_
  uint32_t serial_ = 0;
  bool left_ = false;
  std::map<uint32_t, Entry> mine_;  // by display id
};

// One line on stderr per distinct reason in the process.
void sayOnce(const std::string &line);

}  // namespace macplatform::x11
