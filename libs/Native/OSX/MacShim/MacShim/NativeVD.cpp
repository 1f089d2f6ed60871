// Virtual displays: made, re-moded and removed on request, each kept alive
// by its entry in g_display_dict between calls.
#include "MacShim.h"
#include "NativeVD.h"

#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/Foundation.h>

#include <mutex>

std::mutex g_display_lock;
NSMutableDictionary *g_display_dict = NSMutableDictionary::new_();

namespace {

NSString *keyFor(uint32_t displayId) { return NSString::stringWithFormat("%u", displayId); }

template <class T>
void releaseIfAny(T *object) {
  if (object) object->release();
}

// One mode with the HiDPI flag, applied to `display`.
bool applyMode(CGVirtualDisplay *display, uint32_t width, uint32_t height, float refreshRate, bool hiDPI) {
  CGVirtualDisplayMode *mode = CGVirtualDisplayMode::initWithWidth(width, height, static_cast<double>(refreshRate));
  CGVirtualDisplaySettings *settings = CGVirtualDisplaySettings::init();
  bool applied = false;
  if (mode && settings) {
    settings->setHiDPI(hiDPI ? 1u : 0u);
    NSObject *modes[] = {mode};
    NSArray *modeList = NSArray::arrayWithObjects(modes, 1);
    if (modeList) {
      settings->setModes(modeList);
      modeList->release();
      applied = NSMessage(display, &CGVirtualDisplay::applySettings, settings);
    }
  }
  releaseIfAny(settings);
  releaseIfAny(mode);
  return applied;
}

// The display object under displayId with a reference of the caller's own,
// or nil. g_display_lock held.
CGVirtualDisplay *lookUp(uint32_t displayId) {
  NSString *key = keyFor(displayId);
  if (!key) return nullptr;
  NSObject *found = g_display_dict ? g_display_dict->valueForKey(key) : nullptr;
  key->release();
  return found ? static_cast<CGVirtualDisplay *>(found->retain()) : nullptr;
}

}  // namespace

extern "C" {

uint32_t NativeVirtualDisplayCreate(const char *name, uint32_t width, uint32_t height, uint32_t maxWidth,
                                    uint32_t maxHeight, float refreshRate, bool hiDPI, uint32_t ppi, uint32_t productID,
                                    uint32_t vendorID, uint32_t serialNum) {
  // No physical size without a density, and no display without a name.
  if (!name || ppi == 0) return 0;
  NSString *displayName = NSString::stringWithCString(name, NSUTF8StringEncoding);
  if (!displayName) return 0;

  std::lock_guard<std::mutex> lock(g_display_lock);
  uint32_t result = 0;
  CGVirtualDisplayDescriptor *descriptor = CGVirtualDisplayDescriptor::init();
  CGVirtualDisplay *display = nullptr;
  if (descriptor) {
    descriptor->setName(displayName);
    descriptor->setMaxPixelsWide(maxWidth);
    descriptor->setMaxPixelsHigh(maxHeight);
    descriptor->setProductID(productID);
    descriptor->setVendorID(vendorID);
    descriptor->setSerialNum(serialNum);
    // Multiply before dividing, in double: the callers compare these sizes.
    double ppiD = static_cast<double>(ppi);
    descriptor->setSizeInMillimeters(
        CGSize{static_cast<double>(width) * 25.4 / ppiD, static_cast<double>(height) * 25.4 / ppiD});
    display = CGVirtualDisplay::initWithDescriptor(descriptor);
  }
  if (display && applyMode(display, width, height, refreshRate, hiDPI)) {
    CGDirectDisplayID id = display->displayID();
    NSString *key = keyFor(id);
    if (id != 0 && key && g_display_dict) {
      g_display_dict->setValue(display, key);
      result = id;
    }
    releaseIfAny(key);
  }
  releaseIfAny(display);
  releaseIfAny(descriptor);
  displayName->release();
  return result;
}

uint32_t NativeVirtualDisplayUpdate(uint32_t displayId, const char *name, uint32_t width, uint32_t height,
                                    float refreshRate, bool hiDPI) {
  // `name` is not read: a display keeps the name it was created with.
  std::lock_guard<std::mutex> lock(g_display_lock);
  CGVirtualDisplay *display = lookUp(displayId);
  if (!display) return 1;
  uint32_t result = applyMode(display, width, height, refreshRate, hiDPI) ? 0 : 2;
  display->release();
  return result;
}

uint32_t NativeVirtualDisplayRemove(uint32_t displayId) {
  std::lock_guard<std::mutex> lock(g_display_lock);
  CGVirtualDisplay *display = lookUp(displayId);
  if (!display) return 1;
  NSString *key = keyFor(displayId);
  if (key) {
    g_display_dict->removeObjectForKey(key);
    key->release();
  }
  // The last reference: destroying the object takes the display away.
  display->release();
  return key ? 0 : 1;
}

}  // extern "C"
