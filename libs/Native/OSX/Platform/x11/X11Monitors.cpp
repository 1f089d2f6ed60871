#include "x11/X11Monitors.h"

#include "core/Faults.h"

#include <algorithm>

namespace macplatform::x11 {

bool operator==(const Monitor &a, const Monitor &b) {
  return a.id == b.id && a.name == b.name && a.primary == b.primary && a.outputs == b.outputs && a.rootX == b.rootX &&
         a.rootY == b.rootY && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.rotation == b.rotation && a.refreshHz == b.refreshHz && a.rootWidth == b.rootWidth &&
         a.rootHeight == b.rootHeight;
}

uint32_t MonitorIds::idFor(Atom name) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = ids_.find(name);
  if (it != ids_.end()) return it->second;
  uint32_t id = next_++;
  if (next_ == 0) next_ = 1;
  ids_.emplace(name, id);
  return id;
}

void MonitorIds::retain(const std::vector<Atom> &present) {
  std::lock_guard<std::mutex> lock(m_);
  for (auto it = ids_.begin(); it != ids_.end();) {
    bool kept = std::find(present.begin(), present.end(), it->first) != present.end() ||
                std::find(pinned_.begin(), pinned_.end(), it->first) != pinned_.end();
    it = kept ? std::next(it) : ids_.erase(it);
  }
}

void MonitorIds::pin(Atom name) {
  std::lock_guard<std::mutex> lock(m_);
  pinned_.push_back(name);
}

void MonitorIds::unpin(Atom name) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = std::find(pinned_.begin(), pinned_.end(), name);
  if (it != pinned_.end()) pinned_.erase(it);
}

double rotationDegrees(Rotation rotation) {
  switch (rotation & (RR_Rotate_0 | RR_Rotate_90 | RR_Rotate_180 | RR_Rotate_270)) {
    case RR_Rotate_90: return 270;
    case RR_Rotate_180: return 180;
    case RR_Rotate_270: return 90;
    default: return 0;
  }
}

double refreshRate(const XRRModeInfo *mode) {
  if (!mode || !mode->dotClock || !mode->hTotal || !mode->vTotal) return 60;
  double lines = mode->vTotal;
  if (mode->modeFlags & RR_DoubleScan) lines *= 2;
  if (mode->modeFlags & RR_Interlace) lines /= 2;
  return double(mode->dotClock) / (double(mode->hTotal) * lines);
}

namespace {

// Rotation and refresh of the first output of a monitor that drives a CRTC.
void readCrtc(Display *d, XRRScreenResources *res, const XRRMonitorInfo &m, Monitor *out) {
  if (!res) return;
  for (int i = 0; i < m.noutput; ++i) {
    XRROutputInfo *output = XRRGetOutputInfo(d, res, m.outputs[i]);
    if (!output) continue;
    RRCrtc crtc = output->crtc;
    XRRFreeOutputInfo(output);
    if (!crtc) continue;
    XRRCrtcInfo *info = XRRGetCrtcInfo(d, res, crtc);
    if (!info) continue;
    out->rotation = rotationDegrees(info->rotation);
    for (int k = 0; k < res->nmode; ++k)
      if (res->modes[k].id == info->mode) out->refreshHz = refreshRate(&res->modes[k]);
    XRRFreeCrtcInfo(info);
    return;
  }
}

}  // namespace

std::vector<Monitor> queryMonitors(Connection &c, MonitorIds &ids) {
  std::vector<Monitor> list;
  if (c.broken()) return list;
  int32_t status = 0;
  // Stands for an X error during the query, seen where one would be.
  const bool injected = injectedFailure("XRRGetMonitors", &status);
  Display *d = c.display();
  ErrorTrap trap(d);
  // The root's size now: the screen size that Xlib keeps is only brought up
  // to date by events that this connection may not read.
  Window rootRet = 0;
  int gx = 0, gy = 0;
  unsigned rootW = 0, rootH = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, c.root(), &rootRet, &gx, &gy, &rootW, &rootH, &border, &depth)) {
    trap.sync();
    return {};
  }
  if (c.hasRandr) {
    int count = 0;
    XRRMonitorInfo *monitors = XRRGetMonitors(d, c.root(), True, &count);
    XRRScreenResources *res = monitors && count > 0 ? XRRGetScreenResourcesCurrent(d, c.root()) : nullptr;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo &m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      Monitor mon;
      mon.name = m.name;
      mon.primary = m.primary;
      mon.outputs = m.noutput > 0;
      mon.rootX = m.x;
      mon.rootY = m.y;
      mon.width = uint32_t(m.width);
      mon.height = uint32_t(m.height);
      readCrtc(d, res, m, &mon);
      list.push_back(mon);
    }
    if (res) XRRFreeScreenResources(res);
    if (monitors) XRRFreeMonitors(monitors);
  }
  // Half a list is no list: an id given for it would be lost on the next
  // query that sees the whole.
  if (trap.sync() || injected || c.broken()) return {};
  if (list.empty()) {
    Monitor whole;
    whole.width = rootW;
    whole.height = rootH;
    list.push_back(whole);
  }
  auto primary = std::find_if(list.begin(), list.end(), [](const Monitor &m) { return m.primary; });
  // Without a primary, a monitor that some output shows comes before screen
  // area alone (a virtual display must not become the main display).
  if (primary == list.end())
    primary = std::find_if(list.begin(), list.end(), [](const Monitor &m) { return m.outputs; });
  if (primary != list.end()) std::rotate(list.begin(), primary, primary + 1);
  std::vector<Atom> names;
  for (Monitor &m : list) {
    m.primary = &m == &list.front();
    m.x = m.rootX - list.front().rootX;
    m.y = m.rootY - list.front().rootY;
    m.rootWidth = rootW;
    m.rootHeight = rootH;
    m.id = ids.idFor(m.name);
    names.push_back(m.name);
  }
  ids.retain(names);
  return list;
}

}  // namespace macplatform::x11
