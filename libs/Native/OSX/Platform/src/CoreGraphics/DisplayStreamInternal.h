// What the window server asks of the display streams.
#pragma once

#include <CoreGraphics/CGBase.h>

#include <vector>

namespace macplatform {

// Stops every running stream of these displays (each gets its Stopped
// invocation). Called with no lock of the window server held.
void stopStreamsOfDisplays(const std::vector<CGDirectDisplayID> &displays);

}  // namespace macplatform
