// Virtual displays: displays that exist only in software.
//
// The classes follow Foundation's object rules (Foundation/NSObjects.h):
// each factory returns its object with one reference, or nil. Live-object
// type names: "CGVirtualDisplayDescriptor", "CGVirtualDisplay",
// "CGVirtualDisplayMode", "CGVirtualDisplaySettings".
//
// A CGVirtualDisplay whose settings were accepted is a display of the window
// server: it is in CGGetActiveDisplayList with its mode's size and a fresh
// non-zero id, it can be captured like any other display, and it goes away
// when the object is destroyed (its last reference released).
#pragma once

#include <CoreGraphics/CGBase.h>
#include <Foundation/Foundation.h>

#ifdef __cplusplus

#include <stdint.h>

// Identity, maximum pixel size and physical size given to a display at its
// creation. The display copies them: the descriptor can go right after.
class CGVirtualDisplayDescriptor : public NSObject {
 public:
  // Objective-C's [[CGVirtualDisplayDescriptor alloc] init].
  static CGVirtualDisplayDescriptor *init();

  // The name is copied; nil clears it.
  void setName(NSString *name);
  void setMaxPixelsWide(uint32_t pixels);
  void setMaxPixelsHigh(uint32_t pixels);
  void setProductID(uint32_t productID);
  void setVendorID(uint32_t vendorID);
  void setSerialNum(uint32_t serialNum);
  void setSizeInMillimeters(CGSize size);

  // Lent; nil when no name was set.
  NSString *name() const;
  uint32_t maxPixelsWide() const;
  uint32_t maxPixelsHigh() const;
  uint32_t productID() const;
  uint32_t vendorID() const;
  uint32_t serialNum() const;
  CGSize sizeInMillimeters() const;
};

class CGVirtualDisplayMode : public NSObject {
 public:
  // Objective-C's initWithWidth:height:refreshRate:.
  static CGVirtualDisplayMode *initWithWidth(uint32_t width, uint32_t height, double refreshRate);
  uint32_t width() const;
  uint32_t height() const;
  double refreshRate() const;
};

// What applySettings: puts in force: the modes (the first is the one in
// use) and the HiDPI flag. The settings copy the list of modes.
class CGVirtualDisplaySettings : public NSObject {
 public:
  static CGVirtualDisplaySettings *init();
  void setHiDPI(uint32_t hiDPI);
  // An array of CGVirtualDisplayMode; anything else in it is skipped. nil
  // clears the list.
  void setModes(NSArray *modes);
  uint32_t hiDPI() const;
  NSUInteger modeCount() const;
};

class CGVirtualDisplay : public NSObject {
 public:
  // A display object built from the descriptor; it has no display until
  // settings are accepted. nil for a nil descriptor. Injectable failure
  // "-[CGVirtualDisplay initWithDescriptor:]": nil.
  static CGVirtualDisplay *initWithDescriptor(CGVirtualDisplayDescriptor *descriptor);

  // true when the settings are in force: the first accepted settings add
  // the display, later ones change its mode. Refused (false, nothing
  // changes): nil settings, no mode, a mode of size 0 or above the
  // descriptor's maximum (twice the mode's size when HiDPI), a refresh rate
  // that is not a positive finite number, a physical size that is not
  // finite, or a refusal injected through the control API
  // (control::refuseVirtualDisplaySettings).
  bool applySettings(CGVirtualDisplaySettings *settings);

  // The display's id once settings were accepted, else 0.
  CGDirectDisplayID displayID() const;
};

#endif  // __cplusplus
