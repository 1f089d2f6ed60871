// CoreGraphics as the library uses it: geometry, errors, displays, display
// streams, events and virtual displays.
#pragma once

#include <CoreGraphics/CGBase.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGDisplayStream.h>
#include <CoreGraphics/CGEvent.h>
#include <CoreGraphics/CGScreenCapture.h>
#include <CoreGraphics/CGVirtualDisplay.h>
