// Virtual displays, owned by CGVirtualDisplay objects: made by the back end
// where it can (x11: real screen area), else software displays of the
// window server.
#include "CoreFoundation/CFTypes.h"
#include "core/Backend.h"
#include "core/Faults.h"
#include "WindowServer/WindowServer.h"

#include <CoreGraphics/CGVirtualDisplay.h>
#include <MacPlatform/control/System.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace macplatform {
namespace {

using control::VirtualDisplayInfo;
using control::VirtualDisplayModeInfo;

// Backs the CGVirtualDisplay classes with internal objects. A descriptor holds a display's
// identity, pixel limits and physical size; modes and settings carry the requested size; each
// VirtualDisplay holds a VirtualDisplayInfo copied from its descriptor at init. applySettings
// checks the first mode against those limits. On the first accepted call it creates a display, and
// on later calls it resizes that display, using the back end's hooks where they exist and the
// window server otherwise. Destroying the object or running the reset hook takes the display away;
// all shared state and each info stays under g_lock.
class Descriptor final : public Object {
 public:
  Descriptor() : Object("CGVirtualDisplayDescriptor") {}
  ~Descriptor() override {
    if (name) CFRelease(name);
  }
  // Retained by setName, released when it is replaced and in the destructor; null when no name is
  // set.
  CFStringRef name = nullptr;  // retained
  uint32_t maxWide = 0, maxHigh = 0, productID = 0, vendorID = 0, serialNum = 0;
  // The physical size in millimetres; acceptable requires it to be finite and non-negative.
  CGSize size{0, 0};
};

class Mode final : public Object {
 public:
  explicit Mode(VirtualDisplayModeInfo m) : Object("CGVirtualDisplayMode"), mode(m) {}
  VirtualDisplayModeInfo mode;
};

class Settings final : public Object {
 public:
  Settings() : Object("CGVirtualDisplaySettings") {}
  uint32_t hiDPI = 0;
  // applySettings uses only the first mode; setModes skips array items that are not modes.
  std::vector<VirtualDisplayModeInfo> modes;
};

class VirtualDisplay;

// Takes display `id` away, from the back end that made it or from the model.
void takeAway(CGDirectDisplayID id) {
  // Called only after g_lock is released, so that g_lock is never held while the window server
  // takes its own locks.
  const Backend &be = backend();
  if (be.removeVirtualDisplay)
    be.removeVirtualDisplay(id);
  else
    WindowServer::instance().removeSoftwareDisplay(id);
}

// Guards everything below and the `info` of every live display object. Lock
// order: this lock, then the window server's locks; the window server never
// calls back into this unit.
std::mutex g_lock;
// Holds every constructed VirtualDisplay until its destructor runs; the reset hook and
// control::virtualDisplay walk it.
std::set<VirtualDisplay *> g_live;
// The last applySettings attempt, recorded even when refused, with accepted giving the outcome.
std::optional<VirtualDisplayInfo> g_lastApply;
// The number of coming create or update applies to refuse: a positive count drops by one per
// refusal, and 0 refuses none.
int g_refuseCreate = 0;  // < 0: every one
int g_refuseUpdate = 0;
// The id for the next display created without a back-end add hook; it is cleared once that display
// exists.
CGDirectDisplayID g_forcedId = 0;

class VirtualDisplay final : public Object {
 public:
  // Copies the descriptor, so later changes to the descriptor don't reach this display. The object
  // is listed in g_live only after its info is filled.
  explicit VirtualDisplay(const Descriptor &d) : Object("CGVirtualDisplay") {
    if (d.name) info.name = String::textOf(d.name);
    info.maxPixelsWide = d.maxWide;
    info.maxPixelsHigh = d.maxHigh;
    info.productID = d.productID;
    info.vendorID = d.vendorID;
    info.serialNum = d.serialNum;
    info.widthMillimeters = d.size.width;
    info.heightMillimeters = d.size.height;
    std::lock_guard<std::mutex> lock(g_lock);
    g_live.insert(this);
  }
  // The object is removed from the list and its id is read under g_lock, and takeAway runs after
  // the lock is released. An id of 0 means the display was never created or a reset already took
  // it.
  ~VirtualDisplay() override {
    CGDirectDisplayID id;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_live.erase(this);
      id = info.displayID;
    }
    // Destroying the object is what takes the display away.
    if (id) takeAway(id);
  }
  VirtualDisplayInfo info;  // guarded by g_lock
};

// At 0 nothing is refused. A positive count refuses and counts down, so a count of 2 refuses two
// applies and lets the third through. A negative count refuses every time and is not changed.
bool takeRefusal(int *counter) {
  if (*counter == 0) return false;
  if (*counter > 0) --*counter;
  return true;
}

// Whether the platform takes these settings for this display; g_lock held.
bool acceptable(const VirtualDisplayInfo &display, const Settings &s) {
  // With hiDPI the mode's size is doubled before it is compared with the limits: a 1920x1080 mode
  // needs limits of at least 3840x2160. The 64-bit products keep a width near the uint32 maximum
  // from wrapping.
  if (s.modes.empty()) return false;
  const VirtualDisplayModeInfo &m = s.modes.front();
  if (m.width == 0 || m.height == 0) return false;
  if (!std::isfinite(m.refreshRate) || m.refreshRate <= 0) return false;
  uint64_t scale = s.hiDPI ? 2 : 1;
  if (uint64_t{m.width} * scale > display.maxPixelsWide || uint64_t{m.height} * scale > display.maxPixelsHigh)
    return false;
  return std::isfinite(display.widthMillimeters) && std::isfinite(display.heightMillimeters) &&
         display.widthMillimeters >= 0 && display.heightMillimeters >= 0;
}

[[maybe_unused]] const bool g_registered = [] {
  registerResetHook([] {
    // Collects ids under g_lock and takes the displays away after releasing it, keeping the lock
    // order.
    std::vector<CGDirectDisplayID> gone;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_lastApply.reset();
      g_refuseCreate = g_refuseUpdate = 0;
      g_forcedId = 0;
      // The world loses its virtual displays; objects that callers still
      // hold stay valid but no longer own a display.
      for (VirtualDisplay *d : g_live) {
        if (d->info.displayID) gone.push_back(d->info.displayID);
        // Zeroing the id lets a later apply on the same object create a new display, and stops its
        // destructor from removing the old id a second time.
        d->info.displayID = 0;
        d->info.accepted = false;
      }
    }
    for (CGDirectDisplayID id : gone) takeAway(id);
  });
  return true;
}();

CFTypeRef cf(const NSObject *o) { return NSObjectToCF(o); }

template <class T>
T *ns(Object *o) {
  return reinterpret_cast<T *>(o);
}

}  // namespace

namespace control {

std::optional<VirtualDisplayInfo> virtualDisplay(CGDirectDisplayID id) {
  // Objects without a display hold id 0, so id 0 matches nothing.
  if (id == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_lock);
  for (VirtualDisplay *d : g_live)
    if (d->info.displayID == id) return d->info;
  return std::nullopt;
}

std::optional<VirtualDisplayInfo> lastVirtualDisplaySettings() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lastApply;
}

size_t liveVirtualDisplays() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_live.size();
}

void refuseVirtualDisplaySettings(SettingsApply which, int times) {
  std::lock_guard<std::mutex> lock(g_lock);
  (which == SettingsApply::Create ? g_refuseCreate : g_refuseUpdate) = times;
}

bool forceNextVirtualDisplayId(CGDirectDisplayID id) {
  // Rejects 0 and any id the window server already has. Only the path without a back-end add hook
  // uses the forced id.
  if (id == 0 || WindowServer::instance().display(id)) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  g_forcedId = id;
  return true;
}

}  // namespace control
}  // namespace macplatform

using namespace macplatform;

// ---- CGVirtualDisplayDescriptor

CGVirtualDisplayDescriptor *CGVirtualDisplayDescriptor::init() {
  return ns<CGVirtualDisplayDescriptor>(new Descriptor);
}

void CGVirtualDisplayDescriptor::setName(NSString *name) {
  Descriptor *d = as<Descriptor>(cf(this));
  if (!d) return;
  // An argument that is not a string clears the name. The new string is retained before the old
  // one is released, so setting the same string again keeps it alive.
  CFStringRef text = String::from(cf(name)) ? name->cfString() : nullptr;
  if (text) CFRetain(text);
  if (d->name) CFRelease(d->name);
  d->name = text;
}

// Each expansion defines a setter and a getter for one uint32_t field; on an object that is not a
// descriptor, the setter does nothing and the getter returns 0.
#define DESCRIPTOR_FIELD(setter, getter, field)                     \
  void CGVirtualDisplayDescriptor::setter(uint32_t value) {         \
    if (Descriptor *d = as<Descriptor>(cf(this))) d->field = value; \
  }                                                                 \
  uint32_t CGVirtualDisplayDescriptor::getter() const {             \
    Descriptor *d = as<Descriptor>(cf(this));                       \
    return d ? d->field : 0;                                        \
  }
DESCRIPTOR_FIELD(setMaxPixelsWide, maxPixelsWide, maxWide)
DESCRIPTOR_FIELD(setMaxPixelsHigh, maxPixelsHigh, maxHigh)
DESCRIPTOR_FIELD(setProductID, productID, productID)
DESCRIPTOR_FIELD(setVendorID, vendorID, vendorID)
DESCRIPTOR_FIELD(setSerialNum, serialNum, serialNum)
#undef DESCRIPTOR_FIELD

void CGVirtualDisplayDescriptor::setSizeInMillimeters(CGSize size) {
  if (Descriptor *d = as<Descriptor>(cf(this))) d->size = size;
}

NSString *CGVirtualDisplayDescriptor::name() const {
  Descriptor *d = as<Descriptor>(cf(this));
  // Returns the stored string without retaining it, so it lives only as long as the descriptor
  // keeps it.
  return d && d->name ? (NSString *)d->name : nullptr;
}

CGSize CGVirtualDisplayDescriptor::sizeInMillimeters() const {
  Descriptor *d = as<Descriptor>(cf(this));
  return d ? d->size : CGSize{0, 0};
}

// ---- CGVirtualDisplayMode

CGVirtualDisplayMode *CGVirtualDisplayMode::initWithWidth(uint32_t width, uint32_t height, double refreshRate) {
  return ns<CGVirtualDisplayMode>(new Mode({width, height, refreshRate}));
}

uint32_t CGVirtualDisplayMode::width() const {
  Mode *m = as<Mode>(cf(this));
  return m ? m->mode.width : 0;
}

uint32_t CGVirtualDisplayMode::height() const {
  Mode *m = as<Mode>(cf(this));
  return m ? m->mode.height : 0;
}

double CGVirtualDisplayMode::refreshRate() const {
  Mode *m = as<Mode>(cf(this));
  return m ? m->mode.refreshRate : 0;
}

// ---- CGVirtualDisplaySettings

CGVirtualDisplaySettings *CGVirtualDisplaySettings::init() { return ns<CGVirtualDisplaySettings>(new Settings); }

void CGVirtualDisplaySettings::setHiDPI(uint32_t hiDPI) {
  if (Settings *s = as<Settings>(cf(this))) s->hiDPI = hiDPI;
}

void CGVirtualDisplaySettings::setModes(NSArray *modes) {
  Settings *s = as<Settings>(cf(this));
  if (!s) return;
  // Clears the list first, so a null or non-array argument leaves no modes, and a later apply then
  // fails acceptable.
  s->modes.clear();
  Array *a = Array::from(cf(modes));
  if (!a) return;
  for (CFIndex i = 0, n = a->count(); i < n; ++i)
    if (Mode *m = as<Mode>(a->at(i))) s->modes.push_back(m->mode);
}

uint32_t CGVirtualDisplaySettings::hiDPI() const {
  Settings *s = as<Settings>(cf(this));
  return s ? s->hiDPI : 0;
}

NSUInteger CGVirtualDisplaySettings::modeCount() const {
  Settings *s = as<Settings>(cf(this));
  return s ? s->modes.size() : 0;
}

// ---- CGVirtualDisplay

CGVirtualDisplay *CGVirtualDisplay::initWithDescriptor(CGVirtualDisplayDescriptor *descriptor) {
  Descriptor *d = as<Descriptor>(cf(descriptor));
  if (!d) return nullptr;
  int32_t status = 0;
  if (injectedFailure("-[CGVirtualDisplay initWithDescriptor:]", &status)) return nullptr;
  return ns<CGVirtualDisplay>(new VirtualDisplay(*d));
}

bool CGVirtualDisplay::applySettings(CGVirtualDisplaySettings *settings) {
  VirtualDisplay *d = as<VirtualDisplay>(cf(this));
  if (!d) return false;
  Settings *s = as<Settings>(cf(settings));
  int32_t status = 0;
  bool injected = injectedFailure("-[CGVirtualDisplay applySettings:]", &status);

  // The attempt is written to g_lastApply before any check, so a refused apply still shows what
  // was asked. Refusals come in this order: injected failure, missing settings, acceptable, then
  // the create or update counter.
  std::lock_guard<std::mutex> lock(g_lock);
  // The record starts from the current info, so a refused update still shows the old display id in
  // g_lastApply while d->info stays unchanged.
  VirtualDisplayInfo record = d->info;
  record.modes = s ? s->modes : std::vector<VirtualDisplayModeInfo>{};
  record.hiDPI = s ? s->hiDPI : 0;
  record.accepted = false;
  g_lastApply = record;

  if (injected || !s || !acceptable(d->info, *s)) return false;
  bool creating = d->info.displayID == 0;
  if (takeRefusal(creating ? &g_refuseCreate : &g_refuseUpdate)) return false;

  const VirtualDisplayModeInfo &m = s->modes.front();
  WindowServer &ws = WindowServer::instance();
  const Backend &be = backend();
  VirtualDisplayRequest request;
  request.width = m.width;
  request.height = m.height;
  request.refreshHz = m.refreshRate;
  request.widthMm = d->info.widthMillimeters;
  request.heightMm = d->info.heightMillimeters;
  if (creating) {
    CGDirectDisplayID id;
    if (be.addVirtualDisplay) {
      id = be.addVirtualDisplay(request);
    } else if (g_forcedId) {
      // x becomes the largest right edge of the existing displays: displays at x 0 with width 1920
      // and x 1920 with width 1280 give 3200.
      DisplaySpec wanted;
      wanted.id = g_forcedId;
      wanted.width = m.width;
      wanted.height = m.height;
      wanted.refreshHz = m.refreshRate;
      // To the right of everything there is, as addSoftwareDisplay places it.
      for (const DisplayInfo &other : ws.displays()) wanted.x = std::max(wanted.x, other.x + other.width);
      id = ws.addDisplay(wanted, DisplayKind::Software);
      // The forced id is kept when the add fails, so the next create tries it again.
      if (id) g_forcedId = 0;
    } else {
      id = ws.addSoftwareDisplay(m.width, m.height, m.refreshRate);
    }
    // An id of 0 means no display could be added; the object keeps no display and the call can be
    // repeated.
    if (!id) return false;
    record.displayID = id;
  } else if (be.resizeVirtualDisplay
                 ? !be.resizeVirtualDisplay(d->info.displayID, request)
                 : !ws.setSoftwareDisplayMode(d->info.displayID, m.width, m.height, m.refreshRate)) {
    return false;
  }
  // d->info changes only on success, where the accepted record, with its id, replaces it and is
  // stored again as g_lastApply.
  record.accepted = true;
  d->info = record;
  g_lastApply = record;
  return true;
}

CGDirectDisplayID CGVirtualDisplay::displayID() const {
  VirtualDisplay *d = as<VirtualDisplay>(cf(this));
  if (!d) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  return d->info.displayID;
}
