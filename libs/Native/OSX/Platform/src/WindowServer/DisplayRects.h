// Small rectangle helpers of the display model and the streams.
#pragma once

#include "core/Backend.h"

#include <algorithm>
#include <vector>

namespace macplatform {

inline PixelRect unionRect(PixelRect a, PixelRect b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int32_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Clips rect to a width x height area (empty result when outside).
inline PixelRect clip(PixelRect r, uint32_t width, uint32_t height) {
  int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.width, width);
  int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.height, height);
  if (r.empty() || x1 <= x0 || y1 <= y0) return {};
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

inline bool contains(PixelRect outer, PixelRect inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// Rectangle lists stay short: past this many they collapse to their bounds.
constexpr size_t kMaxRects = 16;

inline void addRect(std::vector<PixelRect> &list, PixelRect r) {
  if (r.empty()) return;
  for (const auto &have : list)
    if (contains(have, r)) return;
  std::erase_if(list, [&](const PixelRect &have) { return contains(r, have); });
  list.push_back(r);
  if (list.size() > kMaxRects) {
    PixelRect all;
    for (const auto &have : list) all = unionRect(all, have);
    list.assign(1, all);
  }
}

}  // namespace macplatform
