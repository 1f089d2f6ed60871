/*
 * Turns root-window pixels of several X layouts into BGRA with alpha 0xFF. ofScreen reads the
 * default visual, its depth and the bits per pixel of the matching pixmap format, then picks a
 * kind: fromMasks for TrueColor and DirectColor, a 256-entry table for 8-bit colormapped visuals,
 * or unsupported with a reason. fromMasks works out each channel's shift, width and scaling table
 * and picks the cheapest conversion: only setting alpha for 32-bit little-endian xRGB, one table
 * look-up per pixel at 8 or 16 bits, or per-pixel mask extraction otherwise. An indexed layout's
 * table starts opaque black, so loadColormap must run before convert gives real colours.
 */
#include "x11/X11Pixels.h"

#include <X11/Xutil.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

namespace macplatform::x11 {

// Each pixel is read as a 32-bit word and ORed with 0xFF000000, which sets its fourth byte in
// memory to 0xFF on a little-endian host. Each pixel is read before it is written, which is what
// lets dst be src. Rows are reached through their strides, so any padding at row ends is not
// touched.
void copyOpaque(const uint8_t *src, size_t srcStride, uint8_t *dst, size_t dstStride, int width, int rows) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t *s = src + size_t(y) * srcStride;
    uint8_t *d = dst + size_t(y) * dstStride;
    int x = 0;
#if defined(__SSE2__)
    // The SSE2 loop takes 16 pixels per step as four unaligned 16-byte vectors. For a width of 37
    // it runs twice, covering 32 pixels, and leaves 5 to the scalar loop.
    const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
    for (; x + 16 <= width; x += 16) {
      const __m128i *in = reinterpret_cast<const __m128i *>(s + size_t(x) * 4);
      __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
      __m128i c = _mm_loadu_si128(in + 2), e = _mm_loadu_si128(in + 3);
      __m128i *out = reinterpret_cast<__m128i *>(d + size_t(x) * 4);
      _mm_storeu_si128(out, _mm_or_si128(a, alpha));
      _mm_storeu_si128(out + 1, _mm_or_si128(b, alpha));
      _mm_storeu_si128(out + 2, _mm_or_si128(c, alpha));
      _mm_storeu_si128(out + 3, _mm_or_si128(e, alpha));
    }
#endif
    // This loop handles the pixels the vector loop left over, or every pixel without SSE2. memcpy
    // avoids an unaligned 32-bit access.
    for (; x < width; ++x) {
      uint32_t p;
      std::memcpy(&p, s + size_t(x) * 4, 4);
      p |= 0xFF000000u;
      std::memcpy(d + size_t(x) * 4, &p, 4);
    }
  }
}

namespace {

// A zero mask returns 0 because ctz of zero is undefined; fromMasks rejects such a mask anyway,
// since it requires bits > 0.
int lowestBit(uint32_t m) { return m ? __builtin_ctz(m) : 0; }
int bitCount(uint32_t m) { return __builtin_popcount(m); }

// Blue goes in the lowest byte, so a little-endian store lays the bytes out as B, G, R, A.
uint32_t bgra(uint8_t b, uint8_t g, uint8_t r) { return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b; }

// Used only to describe the screen in ofScreen's message.
const char *className(int c) {
  switch (c) {
    case StaticGray: return "StaticGray";
    case GrayScale: return "GrayScale";
    case StaticColor: return "StaticColor";
    case PseudoColor: return "PseudoColor";
    case TrueColor: return "TrueColor";
    case DirectColor: return "DirectColor";
    default: return "unknown";
  }
}

}  // namespace

// Isolates the channel and maps it onto 0..255. Up to 12 bits it uses the rounded table. Wider
// channels (13 to 16 bits) drop their low bits: a 16-bit value 0xABCD becomes 0xAB.
uint8_t PixelFormat::Channel::to8(uint32_t pixel) const {
  uint32_t v = (pixel & mask) >> shift;
  if (!scale.empty()) return scale[v];
  return uint8_t(v >> (bits - 8));
}

PixelFormat PixelFormat::fromMasks(int bitsPerPixel, uint32_t red, uint32_t green, uint32_t blue, bool msbFirst) {
  PixelFormat f;
  f.bpp_ = bitsPerPixel;
  f.msbFirst_ = msbFirst;
  // Channels are stored blue, green, red, matching bgra's argument order.
  const uint32_t masks[3] = {blue, green, red};
  uint32_t all = 0;
  for (int i = 0; i < 3; ++i) {
    Channel &c = f.channels_[i];
    c.mask = masks[i];
    c.shift = lowestBit(masks[i]);
    c.bits = bitCount(masks[i]);
    // Masks must be contiguous, disjoint and inside the pixel.
    bool contiguous = c.bits > 0 && c.bits <= 16 && (masks[i] >> c.shift) == (uint32_t{1} << c.bits) - 1;
    // Example: a 16-bit red mask 0xF800 has shift 11 and 5 bits, and 0xF800 >> 11 is 0x1F, so it
    // is contiguous. A mask like 0x0F0F fails, as does one that overlaps an earlier channel or has
    // bits beyond bitsPerPixel.
    if (!contiguous || (all & masks[i]) || (bitsPerPixel < 32 && (masks[i] >> bitsPerPixel) != 0)) {
      f.why_ = "its colour masks are not three separate runs of bits";
      return f;
    }
    all |= masks[i];
    // For a 5-bit channel, max is 31 and v = 16 maps to (4080 + 15) / 31 = 132, rounded to
    // nearest. 0 maps to 0 and max maps to 255.
    if (c.bits <= 12) {
      const uint32_t max = (uint32_t{1} << c.bits) - 1;
      c.scale.resize(max + 1);
      for (uint32_t v = 0; v <= max; ++v) c.scale[v] = uint8_t((v * 255 + max / 2) / max);
    }
  }
  // The mask checks run first, so a layout failing both reports the mask reason.
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32) {
    f.why_ = "it has " + std::to_string(bitsPerPixel) + " bits per pixel";
    return f;
  }
  // 32-bit little-endian xRGB already sits in memory as B, G, R and an unused byte, so only alpha
  // needs setting.
  if (bitsPerPixel == 32 && !msbFirst && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) {
    f.kind_ = Kind::Alpha;
  } else if (bitsPerPixel <= 16) {
    // Every pixel value has its entry: one look-up per pixel.
    f.table_.resize(size_t{1} << bitsPerPixel);
    // convert loads 16-bit pixels in host order. For an MSB-first layout the entry for raw is
    // therefore decoded from raw with its two bytes swapped.
    for (uint32_t raw = 0; raw < f.table_.size(); ++raw) {
      uint32_t p = (bitsPerPixel == 16 && msbFirst) ? ((raw & 0xFF) << 8 | raw >> 8) : raw;
      f.table_[raw] = bgra(f.channels_[0].to8(p), f.channels_[1].to8(p), f.channels_[2].to8(p));
    }
    f.kind_ = Kind::Table16;
  } else {
    // The remaining 24- and 32-bit layouts are decoded pixel by pixel through pixelAt and the
    // channel masks.
    f.kind_ = Kind::Masks;
  }
  return f;
}

// bpp stays 0 if no pixmap format has the visual's depth; fromMasks then rejects the layout.
PixelFormat PixelFormat::ofScreen(Display *dpy, int screen) {
  Visual *v = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  int bpp = 0, count = 0;
  if (XPixmapFormatValues *formats = XListPixmapFormats(dpy, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
    XFree(formats);
  }
  // Byte order of the images the server sends, needed to assemble multi-byte pixels.
  const bool msb = ImageByteOrder(dpy) == MSBFirst;
  PixelFormat f;
  const std::string what = "a screen of depth " + std::to_string(depth) + " (" + className(v->c_class) + ", " +
                           std::to_string(bpp) + " bits per pixel)";
  if (v->c_class == TrueColor || v->c_class == DirectColor) {
    f = fromMasks(bpp, uint32_t(v->red_mask), uint32_t(v->green_mask), uint32_t(v->blue_mask), msb);
  } else if (bpp == 8) {
    f.kind_ = Kind::Indexed;
    f.bpp_ = 8;
    f.table_.assign(256, 0xFF000000u);
  } else {
    f.why_ = "only 8-bit colormapped screens are read through their colormap";
  }
  // The screen's description goes in front of the reason, whichever branch failed.
  if (!f.supported()) f.why_ = what + " cannot be captured: " + f.why_;
  return f;
}

// All 256 cells are queried in one request, and the top 8 bits of each 16-bit component are kept.
// Returns true in every case shown.
bool PixelFormat::loadColormap(Display *dpy, Colormap cmap) {
  if (kind_ != Kind::Indexed) return true;
  XColor colours[256];
  for (int i = 0; i < 256; ++i) {
    colours[i].pixel = static_cast<unsigned long>(i);
    colours[i].flags = DoRed | DoGreen | DoBlue;
  }
  XQueryColors(dpy, cmap, colours, 256);
  for (int i = 0; i < 256; ++i)
    table_[size_t(i)] =
        bgra(uint8_t(colours[i].blue >> 8), uint8_t(colours[i].green >> 8), uint8_t(colours[i].red >> 8));
  return true;
}

// Reached only for the Masks kind, so bpp is 24 or 32. A 24-bit pixel is 3 packed bytes: 0x11,
// 0x22, 0x33 give 0x332211 LSB-first and 0x112233 MSB-first.
uint32_t PixelFormat::pixelAt(const uint8_t *row, int x) const {
  if (bpp_ == 32) {
    uint32_t p;
    std::memcpy(&p, row + size_t(x) * 4, 4);
    return msbFirst_ ? __builtin_bswap32(p) : p;
  }
  const uint8_t *b = row + size_t(x) * 3;
  return msbFirst_ ? uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]
                   : uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}

void PixelFormat::convert(const uint8_t *src, size_t srcStride, uint8_t *dst, size_t dstStride, int width,
                          int rows) const {
  // An unsupported layout writes nothing into dst.
  switch (kind_) {
    case Kind::Unsupported: return;
    case Kind::Alpha: copyOpaque(src, srcStride, dst, dstStride, width, rows); return;
    case Kind::Table16:
    case Kind::Indexed:
      // Table16 at 8 bits and Indexed both index by a single byte; Table16 at 16 bits indexes by
      // the two bytes loaded as one value.
      for (int y = 0; y < rows; ++y) {
        const uint8_t *s = src + size_t(y) * srcStride;
        uint32_t *d = reinterpret_cast<uint32_t *>(dst + size_t(y) * dstStride);
        if (bpp_ == 8) {
          for (int x = 0; x < width; ++x) d[x] = table_[s[x]];
        } else {
          for (int x = 0; x < width; ++x) {
            uint16_t p;
            std::memcpy(&p, s + size_t(x) * 2, 2);
            d[x] = table_[p];
          }
        }
      }
      return;
    case Kind::Masks:
      for (int y = 0; y < rows; ++y) {
        const uint8_t *s = src + size_t(y) * srcStride;
        uint32_t *d = reinterpret_cast<uint32_t *>(dst + size_t(y) * dstStride);
        for (int x = 0; x < width; ++x) {
          uint32_t p = pixelAt(s, x);
          d[x] = bgra(channels_[0].to8(p), channels_[1].to8(p), channels_[2].to8(p));
        }
      }
      return;
  }
}

}  // namespace macplatform::x11
