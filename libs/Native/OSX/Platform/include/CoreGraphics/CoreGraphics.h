// CoreGraphics as the library uses it: geometry, errors, displays, display
// streams, events and virtual displays.
#pragma once

#include <CoreGraphics/CGBase.h>
#if __has_include(<CoreGraphics/CGDirectDisplay.h>)
#include <CoreGraphics/CGDirectDisplay.h>
#endif
#if __has_include(<CoreGraphics/CGDisplayStream.h>)
#include <CoreGraphics/CGDisplayStream.h>
#endif
#if __has_include(<CoreGraphics/CGEvent.h>)
#include <CoreGraphics/CGEvent.h>
#endif
#if __has_include(<CoreGraphics/CGScreenCapture.h>)
#include <CoreGraphics/CGScreenCapture.h>
#endif
#if __has_include(<CoreGraphics/CGVirtualDisplay.h>)
#include <CoreGraphics/CGVirtualDisplay.h>
#endif
