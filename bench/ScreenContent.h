// Screen-like frames for the encoder benchmarks, the same bytes for every
// encoder that is compared on them: a page of anti-aliased text being typed
// into, the same page scrolling, or the still page with a small video area.
// Deterministic: frame i of a content at a size is always the same picture.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

enum class Content { Text = 0, Scroll = 1, Video = 2 };

inline const char *contentName(Content c) {
  return c == Content::Text ? "text" : c == Content::Scroll ? "scroll" : "video";
}

class ScreenContent {
 public:
  static constexpr int kCellW = 9, kCellH = 18, kScrollStep = 6;

  ScreenContent(int width, int height, Content content)
      : w_(width), h_(height), content_(content), pageH_(height * 3), page_(size_t(width) * size_t(height) * 3) {
    makeGlyphs();
    drawPage();
  }
  int width() const { return w_; }
  int height() const { return h_; }

  struct Rect {
    int x, y, w, h;
  };
  // What may differ between frame i - 1 and frame i (the whole picture for
  // the first frame and for a scroll), as an application would damage it.
  Rect changed(int frame) const {
    if (frame == 0 || content_ == Content::Scroll) return {0, 0, w_, h_};
    if (content_ == Content::Video) {
      const int vw = videoWidth();
      return {w_ - vw - 60, 80, vw, std::min(vw * 9 / 16, h_ - 80)};
    }
    const int y0 = h_ / 2;
    return {sideW_ + 40, y0, w_ - sideW_ - 40, std::min(6 * (kCellH + 4) + kCellH, h_ - y0)};
  }

  // Writes frame `frame` as BGRA rows of `stride` bytes.
  void draw(uint8_t *bgra, size_t stride, int frame) const {
    const int scroll = content_ == Content::Scroll ? (frame * kScrollStep) % (pageH_ - h_) : 0;
    for (int y = 0; y < h_; ++y)
      std::memcpy(bgra + size_t(y) * stride, &page_[size_t(y + scroll) * size_t(w_)], size_t(w_) * 4);
    if (content_ == Content::Text) typing(bgra, stride, frame);
    if (content_ == Content::Video) video(bgra, stride, frame);
  }

 private:
  static uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
  }
  static uint32_t pack(int r, int g, int b) { return 0xff000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }
  static uint32_t blend(uint32_t bg, uint32_t fg, int a) {
    uint32_t out = 0xff000000u;
    for (int s = 0; s < 24; s += 8) {
      const int b = int(bg >> s & 255), f = int(fg >> s & 255);
      out |= uint32_t((b * (255 - a) + f * a) / 255) << s;
    }
    return out;
  }

  // 64 glyphs of strokes with soft edges, as hinted text renders them.
  void makeGlyphs() {
    glyphs_.assign(64 * kCellW * kCellH, 0);
    for (int g = 0; g < 64; ++g) {
      uint8_t *cell = &glyphs_[size_t(g) * kCellW * kCellH];
      const uint32_t bits = hash(uint32_t(g) + 1);
      const bool tall = bits & 1u, descender = (bits >> 1 & 3u) == 0;
      const int top = tall ? 3 : 7, bottom = descender ? 16 : 14;
      auto dot = [&](int x, int y, int a) {
        if (x >= 0 && x < kCellW && y >= 0 && y < kCellH)
          cell[y * kCellW + x] = uint8_t(std::max<int>(cell[y * kCellW + x], a));
      };
      if (bits >> 3 & 1u)
        for (int y = top; y < bottom; ++y) dot(1, y, 255), dot(2, y, 90);
      if (bits >> 4 & 1u)
        for (int y = 7; y < 14; ++y) dot(6, y, 255), dot(5, y, 70);
      if (bits >> 5 & 1u)
        for (int x = 1; x < 7; ++x) dot(x, 7, 230), dot(x, 8, 60);
      if (bits >> 6 & 1u)
        for (int x = 1; x < 7; ++x) dot(x, 13, 230), dot(x, 12, 60);
      if (bits >> 7 & 1u)
        for (int i = 0; i < 6; ++i) dot(1 + i, 13 - i, 200), dot(2 + i, 13 - i, 80);
      if (bits >> 8 & 1u)
        for (int y = 9; y < 12; ++y) dot(3, y, 160), dot(4, y, 200);
      if ((bits >> 3 & 15u) == 0)
        for (int y = 7; y < 14; ++y) dot(3, y, 255);
    }
  }

  void glyph(uint32_t *dst, size_t pitch, int g, uint32_t ink) const {
    const uint8_t *cell = &glyphs_[size_t(g & 63) * kCellW * kCellH];
    for (int y = 0; y < kCellH; ++y)
      for (int x = 0; x < kCellW; ++x)
        if (cell[y * kCellW + x])
          dst[size_t(y) * pitch + size_t(x)] = blend(dst[size_t(y) * pitch + size_t(x)], ink, cell[y * kCellW + x]);
  }

  // A document window: title bar, side bar, then paragraphs with headings.
  void drawPage() {
    const uint32_t paper = pack(252, 252, 250), side = pack(236, 238, 242), bar = pack(58, 64, 78);
    std::fill(page_.begin(), page_.end(), paper);
    sideW_ = std::min(w_ / 6, 320);
    for (int y = 0; y < pageH_; ++y) {
      uint32_t *row = &page_[size_t(y) * size_t(w_)];
      std::fill(row, row + sideW_, side);
      if (y < 36) std::fill(row, row + w_, bar);
    }
    const int left = sideW_ + 40, right = w_ - 40;
    uint32_t seed = 7;
    for (int line = 0, y = 60; y + kCellH < pageH_; ++line, y += kCellH + 4) {
      const bool heading = line % 14 == 0;
      const uint32_t ink = heading ? pack(20, 70, 160) : pack(30, 30, 34);
      if (line % 14 == 13) continue;  // paragraph gap
      const int words = heading ? 4 : 20;
      int x = left;
      for (int wd = 0; wd < words && x < right - 12 * kCellW; ++wd) {
        const int len = 2 + int(hash(++seed) % 9);
        for (int c = 0; c < len; ++c, x += kCellW)
          glyph(&page_[size_t(y) * size_t(w_) + size_t(x)], size_t(w_), int(hash(++seed)), ink);
        x += kCellW;
      }
      // Side bar entries.
      if (line % 2 == 0) {
        for (int c = 0; c < 10 + int(hash(++seed) % 12) && 20 + (c + 1) * kCellW < sideW_; ++c)
          glyph(&page_[size_t(y) * size_t(w_) + size_t(20 + c * kCellW)], size_t(w_), int(hash(++seed)),
                pack(70, 74, 86));
      }
    }
  }

  // One character typed per frame at the end of a growing line, and a caret.
  void typing(uint8_t *bgra, size_t stride, int frame) const {
    const int left = sideW_ + 40, perLine = std::max(1, (w_ - sideW_ - 80) / kCellW);
    const int y0 = h_ / 2;
    for (int i = 0; i <= frame % (perLine * 6); ++i) {
      const int line = i / perLine, col = i % perLine;
      const int y = y0 + line * (kCellH + 4);
      if (y + kCellH >= h_) break;
      if (i == 0) {
        for (int r = 0; r < 6 * (kCellH + 4) && y0 + r < h_; ++r)
          std::memset(bgra + size_t(y0 + r) * stride + size_t(left) * 4, 0xf0, size_t(perLine * kCellW) * 4);
      }
      glyph(reinterpret_cast<uint32_t *>(bgra + size_t(y) * stride) + left + col * kCellW, stride / 4,
            int(hash(uint32_t(i) * 31u)), pack(10, 10, 10));
    }
    const int i = frame % (perLine * 6) + 1, y = y0 + (i / perLine) * (kCellH + 4), x = left + (i % perLine) * kCellW;
    if ((frame / 15) % 2 == 0 && y + kCellH < h_)
      for (int r = 0; r < kCellH; ++r) reinterpret_cast<uint32_t *>(bgra + size_t(y + r) * stride)[x] = pack(0, 0, 0);
  }

  // A 16:9 area about a third of the width: moving gradients, a moving
  // disc and grain, which costs what film costs.
  void video(uint8_t *bgra, size_t stride, int frame) const {
    const int vw = videoWidth(), vh = vw * 9 / 16, vx = w_ - vw - 60, vy = 80;
    const int cx = vw / 2 + int(double(vw) * 0.3 * ((frame % 100) / 50.0 - 1.0)), cy = vh / 2;
    for (int y = 0; y < vh && vy + y < h_; ++y) {
      uint32_t *row = reinterpret_cast<uint32_t *>(bgra + size_t(vy + y) * stride) + vx;
      for (int x = 0; x < vw; ++x) {
        const int n = int(hash(uint32_t(x + y * vw) * 2654435761u + uint32_t(frame)) & 15u);
        int r = (x * 200 / vw + frame * 3) % 256, g = (y * 180 / vh + frame) % 256, b = 120 + n;
        const int dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy < vh * vh / 16) r = 240, g = 200 - n, b = 40;
        row[x] = pack(std::min(255, r + n), std::min(255, g + n), b);
      }
    }
  }

  int videoWidth() const { return (w_ / 3) & ~15; }

  int w_, h_;
  Content content_;
  int pageH_;
  int sideW_ = 0;
  std::vector<uint32_t> page_;
  std::vector<uint8_t> glyphs_;
};

}  // namespace bench
