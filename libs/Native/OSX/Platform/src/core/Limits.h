// Sizes the layer refuses beyond.
#pragma once

#include <cstdint>

namespace macplatform {

// The longest side, in pixels, of a display, a stream's output or an encoder
// session.
constexpr uint32_t kMaxSide = 16384;

}  // namespace macplatform
