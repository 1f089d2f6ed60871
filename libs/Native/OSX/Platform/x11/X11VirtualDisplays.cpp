/*
 * Makes virtual displays as RandR monitors that no output shows. Each is placed right of
 * everything on the screen, and the root window grows to hold it. Each process puts a random token
 * in its monitor names and owns a selection named from that token through a hidden window. Since
 * the selection ends with its owner's connection, any process can sweep monitors whose token has
 * no owner and shrink the screen. The first growth records the pre-growth size in a root property,
 * the floor for later shrinking. Each screen change runs under a server grab and an error trap;
 * entries live under m_, and refreshModel runs after it is released.
 */
#include "x11/X11VirtualDisplays.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <unistd.h>

namespace macplatform::x11 {
namespace {

constexpr char kPrefix[] = "MacShimVD-";
constexpr char kSelectionPrefix[] = "MACSHIM_VD_";
constexpr char kBaseProperty[] = "_MACSHIM_VD_BASE_SIZE";

// A rectangle in root coordinates. meets is true only when two boxes overlap with positive area;
// boxes that merely touch along an edge do not meet.
struct Box {
  int32_t x = 0, y = 0, w = 0, h = 0;
  int32_t right() const { return x + w; }
  int32_t bottom() const { return y + h; }
  bool meets(const Box &o) const { return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom(); }
};

// Returns an empty string when the server gives no name.
std::string atomName(Display *d, Atom a) {
  char *n = XGetAtomName(d, a);
  std::string s = n ? n : "";
  if (n) XFree(n);
  return s;
}

// The process token of one of the back end's monitor names, else empty.
std::string tokenOf(const std::string &name) {
  // The token is whatever lies between the prefix and the last dash: prefix + "abc-3" gives "abc".
  // If the rest has no dash, or starts with one, the result is empty and the monitor is left
  // alone.
  if (name.rfind(kPrefix, 0) != 0) return {};
  std::string rest = name.substr(sizeof kPrefix - 1);
  size_t dash = rest.rfind('-');
  return dash == std::string::npos || dash == 0 ? std::string() : rest.substr(0, dash);
}

// Passing True to XInternAtom asks only for an existing atom. When no client ever made it the
// result is None, so the owner counts as gone and no atom is created.
bool ownerAlive(Display *d, const std::string &token) {
  Atom selection = XInternAtom(d, (kSelectionPrefix + token).c_str(), True);
  return selection != None && XGetSelectionOwner(d, selection) != None;
}

// What the screen holds now; read with the server grabbed.
struct Layout {
  int32_t width = 0, height = 0;  // the root window
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  std::vector<Box> crtcs;  // those that show something
  std::vector<std::pair<Atom, Box>> monitors;
  bool haveBase = false;
  int32_t baseW = 0, baseH = 0;
};

// Collects the root size, the allowed size range, the lit CRTCs, every monitor (passing False
// lists them whether active or not) and the base size if one is stored.
Layout readLayout(Connection &c) {
  Display *d = c.display();
  Layout l;
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XGetGeometry(d, c.root(), &root, &x, &y, &w, &h, &border, &depth);
  l.width = int32_t(w);
  l.height = int32_t(h);
  XRRGetScreenSizeRange(d, c.root(), &l.minW, &l.minH, &l.maxW, &l.maxH);
  if (XRRScreenResources *res = XRRGetScreenResourcesCurrent(d, c.root())) {
    for (int i = 0; i < res->ncrtc; ++i) {
      XRRCrtcInfo *info = XRRGetCrtcInfo(d, res, res->crtcs[i]);
      if (!info) continue;
      // A CRTC without a mode or with zero size shows nothing, so it takes no space.
      if (info->mode && info->width && info->height)
        l.crtcs.push_back({info->x, info->y, int32_t(info->width), int32_t(info->height)});
      XRRFreeCrtcInfo(info);
    }
    XRRFreeScreenResources(res);
  }
  int count = 0;
  if (XRRMonitorInfo *m = XRRGetMonitors(d, c.root(), False, &count)) {
    for (int i = 0; i < count; ++i) l.monitors.push_back({m[i].name, {m[i].x, m[i].y, m[i].width, m[i].height}});
    XRRFreeMonitors(m);
  }
  // If the atom does not exist, no base was ever written.
  Atom base = XInternAtom(d, kBaseProperty, True);
  if (base != None) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    // The base is used only when it is exactly two 32-bit CARDINALs. Xlib returns format-32 data
    // as an array of long, hence the cast.
    if (XGetWindowProperty(d, c.root(), base, 0, 2, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && n == 2) {
      const long *v = reinterpret_cast<const long *>(data);
      l.haveBase = true;
      l.baseW = int32_t(v[0]);
      l.baseH = int32_t(v[1]);
    }
    if (data) XFree(data);
  }
  return l;
}

// Stores the size the screen had before the back end first grew it. Format-32 data is handed to
// Xlib as longs.
void writeBase(Connection &c, int32_t w, int32_t h) {
  long v[2] = {w, h};
  XChangeProperty(c.display(), c.root(), XInternAtom(c.display(), kBaseProperty, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char *>(v), 2);
}

// Sets the root window's size, keeping the screen's density.
void setScreenSize(Connection &c, const Layout &l, int32_t w, int32_t h) {
  // An unchanged size sends no request.
  if (w == l.width && h == l.height) return;
  Display *d = c.display();
  int screen = DefaultScreen(d);
  int mmW = DisplayWidthMM(d, screen), mmH = DisplayHeightMM(d, screen);
  int pxW = std::max(1, l.width), pxH = std::max(1, l.height);
  // The physical size scales with the pixels: 1920 px at 508 mm growing to 3840 px gives 1016 mm.
  // When the server reports no millimetres, a fixed ratio is used instead.
  int newMmW = mmW > 0 ? int(int64_t(w) * mmW / pxW) : int(w * 254 / 960);
  int newMmH = mmH > 0 ? int(int64_t(h) * mmH / pxH) : int(h * 254 / 960);
  XRRSetScreenSize(d, c.root(), w, h, std::max(1, newMmW), std::max(1, newMmH));
}

// The size that holds the base screen, every CRTC and every monitor but
// `except`, and `extra`.
void need(const Layout &l, Atom except, const Box *extra, int32_t *w, int32_t *h) {
  *w = l.haveBase ? l.baseW : l.width;
  *h = l.haveBase ? l.baseH : l.height;
  // Each box can only raise w and h, to its right and bottom edges. With a base of 1920x1080 and a
  // monitor at x 1920 of 1280x720, the result is 3200x1080.
  auto take = [&](const Box &b) {
    *w = std::max(*w, b.right());
    *h = std::max(*h, b.bottom());
  };
  for (const Box &b : l.crtcs) take(b);
  for (const auto &[name, b] : l.monitors)
    if (name != except) take(b);
  if (extra) take(*extra);
}

// With the server grabbed: removes the monitors of gone processes and
// fits the screen to what is left; forgets the base size when no virtual
// display of any process remains.
bool sweep(Connection &c) {
  Display *d = c.display();
  Layout l = readLayout(c);
  bool removed = false, anyLeft = false;
  // Monitors whose names lack the token pattern are never touched. Those whose owner still holds
  // its selection count as remaining.
  for (auto it = l.monitors.begin(); it != l.monitors.end();) {
    std::string token = tokenOf(atomName(d, it->first));
    if (token.empty()) {
      ++it;
      continue;
    }
    if (ownerAlive(d, token)) {
      anyLeft = true;
      ++it;
      continue;
    }
    XRRDeleteMonitor(d, c.root(), it->first);
    it = l.monitors.erase(it);
    removed = true;
  }
  // Without a base property the back end never grew this screen, so its size is left alone.
  if (!l.haveBase) return removed;
  int32_t w = 0, h = 0;
  // The deleted monitors are already gone from l, so the size shrinks to the base plus whatever
  // still needs room.
  need(l, None, nullptr, &w, &h);
  setScreenSize(c, l, w, h);
  // The base is dropped only when no tokened monitor of any process remains. The next add then
  // records the size as it is at that time.
  if (!anyLeft) XDeleteProperty(d, c.root(), XInternAtom(d, kBaseProperty, False));
  return removed;
}

// The process id in hex followed by 16 random bits in hex. The selection and every monitor name of
// this process carry it.
std::string makeToken() {
  std::random_device rd;
  char text[32];
  std::snprintf(text, sizeof text, "%x%04x", unsigned(getpid()), unsigned(rd() & 0xFFFF));
  return text;
}

// Holds the server for a read-modify-write of the screen, so that two
// processes never grow it at once.
class ServerGrab {
 public:
  // Declared after an ErrorTrap, the grab is destroyed first, so the ungrab is sent and synced
  // while the trap still holds.
  explicit ServerGrab(Display *d) : d_(d) { XGrabServer(d_); }
  ~ServerGrab() {
    XUngrabServer(d_);
    XSync(d_, False);
  }

 private:
  Display *d_;
};

}  // namespace

// Prints each distinct line once per process. The set is never freed, so it outlives static
// destruction.
void sayOnce(const std::string &line) {
  static std::mutex m;  // guards said; a leaf lock
  static std::set<std::string> *said = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(m);
  if (said->insert(line).second) std::fprintf(stderr, "%s\n", line.c_str());
}

VirtualDisplays::VirtualDisplays(std::string displayName, MonitorIds &ids, std::function<void()> refreshModel)
    : displayName_(std::move(displayName)), ids_(ids), refreshModel_(std::move(refreshModel)), token_(makeToken()) {}

VirtualDisplays::~VirtualDisplays() { leave(); }

// left_ is set first, so any later add fails even when there is nothing to delete. Dropping the
// selection makes this process's token look dead, so the sweep can shrink the screen and clear the
// base.
void VirtualDisplays::leave() {
  std::lock_guard<std::mutex> lock(m_);
  left_ = true;
  if (!c_ || c_->broken() || mine_.empty()) return;
  Display *d = c_->display();
  ErrorTrap trap(d);
  ServerGrab grab(d);
  for (const auto &[id, e] : mine_) XRRDeleteMonitor(d, c_->root(), e.name);
  // Our selection goes with the connection; sweep once it is given up.
  XSetSelectionOwner(d, XInternAtom(d, (kSelectionPrefix + token_).c_str(), False), None, CurrentTime);
  sweep(*c_);
  mine_.clear();
}

bool VirtualDisplays::ensureConnection(std::string *why) {
  // Once left_ is set it stays set, so no new connection or monitor follows leave.
  if (left_) {
    *why = "the process is ending";
    return false;
  }
  // Entries from the old server are unpinned and dropped, so a new connection starts with none.
  if (c_ && c_->broken()) {
    // The server went away with our monitors.
    for (const auto &[id, e] : mine_) ids_.unpin(e.name);
    mine_.clear();
    c_.reset();
  }
  if (c_) return true;
  auto c = Connection::open(displayName_.c_str(), why);
  if (!c) return false;
  if (!c->hasRandr) {
    *why = "the X server has no RandR 1.5 (monitors)";
    return false;
  }
  Display *d = c->display();
  ErrorTrap trap(d);
  // A 1x1 input-only window whose only role is to hold the selection.
  Window w = XCreateWindow(d, c->root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  Atom selection = XInternAtom(d, (kSelectionPrefix + token_).c_str(), False);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  // The trap catches errors, and the owner check catches a refusal that raised none. On failure, c
  // goes out of scope and takes the window with it.
  if (trap.sync() != 0 || XGetSelectionOwner(d, selection) != w) {
    *why = "the X server refused the owner selection of the virtual displays";
    return false;
  }
  owner_ = w;
  c_ = std::move(c);
  return true;
}

uint32_t VirtualDisplays::add(const VirtualArea &area, std::string *why) {
  std::string reason;
  if (!why) why = &reason;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Each side must be between 1 and 16384, checked before any connection is made.
    if (area.width == 0 || area.height == 0 || area.width > 16384 || area.height > 16384) {
      *why = "no virtual display of " + std::to_string(area.width) + "x" + std::to_string(area.height);
      return 0;
    }
    if (!ensureConnection(why)) return 0;
    Display *d = c_->display();
    // The serial counts up from 1 and follows the last dash, so tokenOf gets the token back.
    std::string name = kPrefix + token_ + "-" + std::to_string(++serial_);
    Atom atom = XInternAtom(d, name.c_str(), False);
    Box box;
    int error = 0;
    {
      ErrorTrap trap(d);
      ServerGrab grab(d);
      // Sweeping first lets this display use space freed by processes that are gone.
      sweep(*c_);
      Layout l = readLayout(*c_);
      // Right of everything on the screen, at the top.
      for (const Box &b : l.crtcs) box.x = std::max(box.x, b.right());
      // box.x is the largest right edge of any lit CRTC or monitor, and y stays 0. A CRTC ending
      // at 1920 and a monitor ending at 3200 give x 3200.
      for (const auto &[n, b] : l.monitors) box.x = std::max(box.x, b.right());
      box.w = int32_t(area.width);
      box.h = int32_t(area.height);
      // Here the screen only grows, to reach the new box.
      int32_t w = std::max(l.width, box.right()), h = std::max(l.height, box.bottom());
      // A size beyond the server's maximum is refused before anything is changed.
      if (w > l.maxW || h > l.maxH) {
        *why = "the X screen cannot grow to " + std::to_string(w) + "x" + std::to_string(h) + " (its largest size is " +
               std::to_string(l.maxW) + "x" + std::to_string(l.maxH) + ")";
        return 0;
      }
      // The base is written only when none is stored, holding the size from before this growth.
      if (!l.haveBase) writeBase(*c_, l.width, l.height);
      setScreenSize(*c_, l, w, h);
      XRRMonitorInfo *m = XRRAllocateMonitor(d, 0);
      if (!m) {
        *why = "out of memory";
        return 0;
      }
      m->name = atom;
      m->primary = False;
      m->automatic = False;
      m->x = box.x;
      m->y = box.y;
      m->width = box.w;
      m->height = box.h;
      int screen = DefaultScreen(d);
      // The area's own millimetres are used when given. Otherwise the box is scaled by the
      // screen's millimetres per pixel, with 1 as the floor of each term so nothing divides by
      // zero.
      m->mwidth = area.widthMm ? int(area.widthMm)
                               : int(int64_t(box.w) * std::max(1, DisplayWidthMM(d, screen)) /
                                     std::max(1, DisplayWidth(d, screen)));
      m->mheight = area.heightMm ? int(area.heightMm)
                                 : int(int64_t(box.h) * std::max(1, DisplayHeightMM(d, screen)) /
                                       std::max(1, DisplayHeight(d, screen)));
      XRRSetMonitor(d, c_->root(), m);
      XFree(m);
      // One sync collects errors from both the resize and the monitor request.
      error = trap.sync();
      if (error) {
        // Take back whatever part went through.
        XRRDeleteMonitor(d, c_->root(), atom);
        sweep(*c_);
      }
    }
    if (error) {
      *why = "the X server refused the screen size or the monitor (X error " + std::to_string(error) + ")";
      return 0;
    }
    // The name is pinned before its id is made, so a retain from a list read before the monitor
    // appeared cannot drop it.
    ids_.pin(atom);
    id = ids_.idFor(atom);
    Entry e;
    e.name = atom;
    e.x = box.x;
    e.y = box.y;
    e.area = area;
    mine_[id] = e;
  }
  // Called after m_ is released, since std::mutex is not recursive and the callback may call back
  // into this class.
  refreshModel_();
  return id;
}

bool VirtualDisplays::resize(uint32_t id, const VirtualArea &area, std::string *why) {
  std::string reason;
  if (!why) why = &reason;
  {
    std::lock_guard<std::mutex> lock(m_);
    auto it = mine_.find(id);
    // An unknown id and a lost connection get the same answer.
    if (it == mine_.end() || !c_ || c_->broken()) {
      *why = "no such virtual display";
      return false;
    }
    if (area.width == 0 || area.height == 0 || area.width > 16384 || area.height > 16384) {
      *why = "no virtual display of " + std::to_string(area.width) + "x" + std::to_string(area.height);
      return false;
    }
    Entry &e = it->second;
    Display *d = c_->display();
    int error = 0;
    // The display keeps its place unless the new size would overlap another CRTC or monitor.
    Box box{e.x, e.y, int32_t(area.width), int32_t(area.height)};
    {
      ErrorTrap trap(d);
      ServerGrab grab(d);
      Layout l = readLayout(*c_);
      bool overlaps = false;
      for (const Box &b : l.crtcs) overlaps = overlaps || box.meets(b);
      for (const auto &[n, b] : l.monitors) overlaps = overlaps || (n != e.name && box.meets(b));
      if (overlaps) {
        // Beside everything else instead.
        box.x = 0;
        for (const Box &b : l.crtcs) box.x = std::max(box.x, b.right());
        for (const auto &[n, b] : l.monitors)
          if (n != e.name) box.x = std::max(box.x, b.right());
        box.y = 0;
      }
      int32_t w = 0, h = 0;
      // Leaves out this monitor's old extent but counts the new box.
      need(l, e.name, &box, &w, &h);
      if (w > l.maxW || h > l.maxH) {
        *why = "the X screen cannot grow to " + std::to_string(w) + "x" + std::to_string(h) + " (its largest size is " +
               std::to_string(l.maxW) + "x" + std::to_string(l.maxH) + ")";
        return false;
      }
      // Grown before the monitor is set on it, shrunk after.
      if (w >= l.width && h >= l.height) setScreenSize(*c_, l, w, h);
      // If growth happened, it was done just before this, so the monitor lands on a screen that
      // already holds it.
      XRRMonitorInfo *m = XRRAllocateMonitor(d, 0);
      if (!m) return false;
      m->name = e.name;
      m->primary = False;
      m->automatic = False;
      m->x = box.x;
      m->y = box.y;
      m->width = box.w;
      m->height = box.h;
      int screen = DefaultScreen(d);
      m->mwidth = int(int64_t(box.w) * std::max(1, DisplayWidthMM(d, screen)) / std::max(1, DisplayWidth(d, screen)));
      m->mheight =
          int(int64_t(box.h) * std::max(1, DisplayHeightMM(d, screen)) / std::max(1, DisplayHeight(d, screen)));
      // The server refuses a monitor whose name is in use (BadValue), also
      // its own: replaced under the grab, which no other client sees.
      XRRDeleteMonitor(d, c_->root(), e.name);
      XRRSetMonitor(d, c_->root(), m);
      XFree(m);
      // Any shrink in either direction happens after the monitor is replaced, using a fresh
      // layout. A resize that widens but lowers counts as a shrink here.
      if (!(w >= l.width && h >= l.height)) {
        Layout now = readLayout(*c_);
        setScreenSize(*c_, now, w, h);
      }
      error = trap.sync();
    }
    if (error) {
      *why = "the X server refused the new size (X error " + std::to_string(error) + ")";
      return false;
    }
    // The entry changes only after the server accepted everything.
    e.x = box.x;
    e.y = box.y;
    e.area = area;
  }
  refreshModel_();
  return true;
}

bool VirtualDisplays::remove(uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(m_);
    auto it = mine_.find(id);
    // An unknown id returns false.
    if (it == mine_.end()) return false;
    Atom name = it->second.name;
    // The entry is dropped and unpinned even when the connection is lost, so the next retain can
    // forget its id.
    mine_.erase(it);
    ids_.unpin(name);
    if (c_ && !c_->broken()) {
      Display *d = c_->display();
      ErrorTrap trap(d);
      ServerGrab grab(d);
      XRRDeleteMonitor(d, c_->root(), name);
      // The sweep after the delete shrinks the screen back and, if nothing tokened remains, drops
      // the base.
      sweep(*c_);
    }
  }
  refreshModel_();
  return true;
}

// The ids are copied under the lock, then removed one by one. remove takes m_ itself and calls
// refreshModel once per id.
void VirtualDisplays::removeAll() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto &[id, e] : mine_) ids.push_back(id);
  }
  for (uint32_t id : ids) remove(id);
}

// Returns 0 for names that are not ours, and 60 when the area has no positive rate.
double VirtualDisplays::refreshOf(Atom name) const {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto &[id, e] : mine_)
    if (e.name == name) return e.area.refreshHz > 0 ? e.area.refreshHz : 60;
  return 0;
}

// Each area is half-open: x equal to e.x plus the width lies outside. The 64-bit comparison keeps
// large widths from overflowing.
bool VirtualDisplays::contains(int32_t x, int32_t y) const {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto &[id, e] : mine_)
    if (x >= e.x && y >= e.y && x - e.x < int64_t(e.area.width) && y - e.y < int64_t(e.area.height)) return true;
  return false;
}

// Drops the entries without sending any request. The broken mark makes ensureConnection open a new
// connection next time.
void VirtualDisplays::serverLost() {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto &[id, e] : mine_) ids_.unpin(e.name);
  mine_.clear();
  if (c_) c_->markBroken();
}

// Works on the caller's connection. It returns false at once when that connection is broken or
// lacks RandR; otherwise it reports whether the sweep deleted anything.
bool VirtualDisplays::removeLeftovers(Connection &c) {
  if (c.broken() || !c.hasRandr) return false;
  ErrorTrap trap(c.display());
  ServerGrab grab(c.display());
  return sweep(c);
}

}  // namespace macplatform::x11
