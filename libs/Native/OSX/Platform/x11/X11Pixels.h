// X11 back end: how the root window's pixels are laid out, and turning them
// into BGRA with alpha 0xFF.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace macplatform::x11 {

class PixelFormat {
 public:
  // The layout of `screen`'s root window: TrueColor and DirectColor visuals
  // of 8, 16, 24 or 32 bits per pixel through their channel masks, 8-bit
  // colormapped visuals through the colormap. Anything else is unsupported,
  // with the reason in why().
  static PixelFormat ofScreen(Display *dpy, int screen);
  // A layout through channel masks (tests, and ofScreen).
  static PixelFormat fromMasks(int bitsPerPixel, uint32_t red, uint32_t green, uint32_t blue, bool msbFirst);

  bool supported() const { return kind_ != Kind::Unsupported; }
  const std::string &why() const { return why_; }
  int bitsPerPixel() const { return bpp_; }
  // Pixels index a colormap, whose colours loadColormap fetches.
  bool indexed() const { return kind_ == Kind::Indexed; }
  // The depth-24/32 layout whose conversion only sets the alpha byte (and
  // may run in place).
  bool onlyAlpha() const { return kind_ == Kind::Alpha; }
  // Reads the current colours of an indexed layout (one round trip); true
  // without a round trip for the others.
  bool loadColormap(Display *dpy, Colormap cmap);

  // `rows` rows of `width` pixels from `src` (this layout) to `dst` (BGRA,
  // alpha 0xFF). For onlyAlpha() `dst` may be `src`.
  void convert(const uint8_t *src, size_t srcStride, uint8_t *dst, size_t dstStride, int width, int rows) const;

 private:
  enum class Kind { Unsupported, Alpha, Table16, Indexed, Masks };
  struct Channel {
    uint32_t mask = 0;
    int shift = 0, bits = 0;
    std::vector<uint8_t> scale;  // value -> 0..255, for bits <= 12
    uint8_t to8(uint32_t pixel) const;
  };
  uint32_t pixelAt(const uint8_t *row, int x) const;

  Kind kind_ = Kind::Unsupported;
  std::string why_;
  int bpp_ = 0;
  bool msbFirst_ = false;
  Channel channels_[3];          // blue, green, red
  std::vector<uint32_t> table_;  // Table16: 65536 entries, Indexed: 256
};

// Copies `rows` rows of `width` pixels laid out as the depth-24 root (blue,
// green, red, unused) into BGRA with alpha 0xFF; `dst` may be `src`.
void copyOpaque(const uint8_t *src, size_t srcStride, uint8_t *dst, size_t dstStride, int width, int rows);

}  // namespace macplatform::x11
