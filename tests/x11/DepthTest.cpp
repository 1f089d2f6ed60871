// Grabs of screens of other depths, each on an Xvfb of its own, against
// what `xwd -root` reads from the same server.
#include <gtest/gtest.h>

#include "XvfbSession.h"
#include "x11/X11Capture.h"

#include <X11/Xutil.h>

#include <cstring>
#include <string>
#include <vector>

namespace macplatform::x11 {
namespace {

// Every server in the parametrised test gets this size. xwdRoot rejects any other size, and
// paint's 20-pixel cells tile it exactly in 16 by 10 cells.
constexpr int kW = 320, kH = 200;

// Reads four bytes at `at` as one big-endian word, the byte order of xwd's header and colour
// entries. It does no bounds check of its own; the header offsets used here are all below 100,
// which the size check further down ensures.
uint32_t be32(const std::string &s, size_t at) {
  const auto *b = reinterpret_cast<const uint8_t *>(s.data() + at);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The root as `xwd -root` sees it, turned into BGRA by the file's own masks
// or colour table.
bool xwdRoot(const std::string &display, std::vector<uint32_t> *out, std::string *why) {
  std::string file;
  if (x11test::run({"xwd", "-root", "-silent", "-display", display}, &file) != 0) {
    *why = "xwd failed (package x11-apps)";
    return false;
  }
  if (file.size() < 100) {
    *why = "short xwd output";
    return false;
  }
  // The header offsets in bytes are header_size 0, pixmap width 16, height 20, byte_order 28,
  // bits_per_pixel 44, bytes_per_line 48, visual_class 52, the red, green and blue masks 56, 60
  // and 64, and ncolors 76.
  const uint32_t headerSize = be32(file, 0), width = be32(file, 16), height = be32(file, 20);
  const uint32_t byteOrder = be32(file, 28), bpp = be32(file, 44), bytesPerLine = be32(file, 48);
  // The masks are stored blue, green, red, so mask c feeds BGRA byte c: blue goes to byte 0, green
  // to byte 1 and red to byte 2.
  const uint32_t visualClass = be32(file, 52), masks[3] = {be32(file, 64), be32(file, 60), be32(file, 56)};
  const uint32_t ncolors = be32(file, 76);
  struct Colour {
    uint16_t r, g, b;
  };
  // Pixel values with no entry stay black. Entries whose pixel is 256 or more are dropped, since
  // only the low byte indexes this table.
  std::vector<Colour> table(256, Colour{0, 0, 0});
  size_t at = headerSize;
  // Each colour entry is 12 bytes: a 4-byte pixel, then 16-bit red, green and blue at offsets 4, 6
  // and 8.
  for (uint32_t i = 0; i < ncolors; ++i, at += 12) {
    uint32_t pixel = be32(file, at);
    auto c16 = [&](size_t o) { return uint16_t(uint8_t(file[at + o]) << 8 | uint8_t(file[at + o + 1])); };
    if (pixel < table.size()) table[pixel] = {c16(4), c16(6), c16(8)};
  }
  // The size is checked only after the colour table, because the image data starts where that
  // table ends, at `at`.
  if (width != kW || height != kH || file.size() < at + size_t(bytesPerLine) * height) {
    *why = "unexpected xwd size";
    return false;
  }
  out->assign(size_t(kW) * kH, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto *p = reinterpret_cast<const uint8_t *>(file.data() + at + size_t(y) * bytesPerLine + x * bpp / 8);
      uint32_t v = 0;
      // Builds the pixel from bpp/8 bytes in the file's byte order. For example, 16 bpp LSBFirst
      // bytes 1F F8 give 0xF81F.
      for (uint32_t i = 0; i < bpp / 8; ++i)
        v |= uint32_t(p[i]) << (byteOrder == LSBFirst ? 8 * i : 8 * (bpp / 8 - 1 - i));
      uint32_t bgra = 0xFF000000u;
      if (visualClass == TrueColor || visualClass == DirectColor) {
        for (int c = 0; c < 3; ++c) {
          // Scales each channel to 0..255, rounding to the nearest value. With a 5-bit mask (max
          // 31), the value 31 gives (7905+15)/31 = 255, and 16 gives (4080+15)/31 = 132.
          uint32_t shift = uint32_t(__builtin_ctz(masks[c])), max = masks[c] >> shift;
          uint32_t ch = ((v & masks[c]) >> shift) * 255;
          bgra |= ((ch + max / 2) / max) << (8 * c);
        }
      } else {
        const Colour &c = table[v & 0xFF];
        // Keeps the high byte of each 16-bit colour component.
        bgra |= uint32_t(c.r >> 8) << 16 | uint32_t(c.g >> 8) << 8 | (c.b >> 8);
      }
      (*out)[size_t(y) * kW + x] = bgra;
    }
  return true;
}

// Cells of pixel values spread over every channel's range (colormapped
// screens: colours allocated in the default colormap).
void paint(Display *dpy) {
  const int screen = DefaultScreen(dpy);
  Visual *v = DefaultVisual(dpy, screen);
  Window root = RootWindow(dpy, screen);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  // The fixed seed gives the same scene on every call, which lets the test repaint the original
  // picture between rounds.
  uint32_t seed = 12345;
  for (int cy = 0; cy < kH; cy += 20)
    for (int cx = 0; cx < kW; cx += 20) {
      seed = seed * 1664525u + 1013904223u;
      unsigned long pixel = 0;
      if (v->c_class == TrueColor || v->c_class == DirectColor) {
        // On mask visuals the random bits, masked, are used as the pixel value directly, which
        // spreads the values over every channel's range.
        pixel = seed & (v->red_mask | v->green_mask | v->blue_mask);
      } else {
        XColor c{};
        c.red = uint16_t(seed >> 16);
        c.green = uint16_t(seed >> 8);
        c.blue = uint16_t(seed);
        // If the allocation fails, the cell keeps pixel 0.
        if (XAllocColor(dpy, DefaultColormap(dpy, screen), &c)) pixel = c.pixel;
      }
      XSetForeground(dpy, gc, pixel);
      XFillRectangle(dpy, root, gc, cx, cy, 20, 20);
    }
  // An orange and the channels' extremes, where a swapped layout shows.
  const unsigned long edges[] = {v->red_mask | (v->green_mask & (v->green_mask >> 1)), v->red_mask, v->green_mask,
                                 v->blue_mask, v->red_mask | v->green_mask | v->blue_mask};
  // The squares are drawn only on mask visuals. In `edges`, green_mask & (green_mask >> 1) drops
  // green's top bit, giving half green, so the first square is orange. The five 7x7 squares run
  // along the top edge.
  for (size_t i = 0; i < std::size(edges); ++i) {
    if (v->c_class != TrueColor && v->c_class != DirectColor) break;
    XSetForeground(dpy, gc, edges[i]);
    XFillRectangle(dpy, root, gc, int(i) * 7, 0, 7, 7);
  }
  XFreeGC(dpy, gc);
  // The sync makes the drawing reach the server before xwd reads it from another process.
  XSync(dpy, False);
}

struct DepthCase {
  const char *what;
  int depth;
};

class X11Depth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(X11Depth, GrabEqualsXwdWithAndWithoutShm) {
  const DepthCase &dc = GetParam();
  x11test::ExtraXvfb server(std::to_string(kW) + "x" + std::to_string(kH) + "x" + std::to_string(dc.depth));
  ASSERT_TRUE(server.running()) << server.why();
  std::string why;
  auto c = Connection::open(server.name().c_str(), &why);
  ASSERT_TRUE(c) << why;
  // Confirms that Xvfb really gave the requested depth before anything is compared.
  ASSERT_EQ(DefaultDepth(c->display(), DefaultScreen(c->display())), dc.depth);
  paint(c->display());
  std::vector<uint32_t> want;
  ASSERT_TRUE(xwdRoot(server.name(), &want, &why)) << why;
  EXPECT_TRUE(screenCapturable(*c));

  for (bool shm : {true, false}) {
    // Forcing hasShm before each Grabber covers both the shared-memory path and the plain path.
    c->hasShm = shm;
    Grabber g(*c, {0, 0, kW, kH});
    ASSERT_TRUE(g.format().supported()) << g.format().why();
    std::vector<uint32_t> got(size_t(kW) * kH, 0);
    ASSERT_TRUE(g.grab(reinterpret_cast<uint8_t *>(got.data()), kW * 4)) << "shm " << shm;
    EXPECT_EQ(g.usesShm(), shm);
    // Every mismatch is counted, but only the first five are reported.
    int wrong = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i] && wrong++ < 5)
        ADD_FAILURE() << "shm " << shm << " pixel " << i % kW << "," << i / kW << ": " << std::hex << got[i] << " want "
                      << want[i];
    EXPECT_EQ(wrong, 0);

    // A changed part alone, into the previous grab.
    Display *dpy = c->display();
    GC gc = XCreateGC(dpy, c->root(), 0, nullptr);
    // Copies the top-left 40x40 block to (101,53). grabChanged then refreshes only that rectangle
    // in `got`, which still holds the previous full grab, so the whole buffer must match the fresh
    // xwd picture.
    XCopyArea(dpy, c->root(), c->root(), gc, 0, 0, 40, 40, 101, 53);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
    ASSERT_TRUE(xwdRoot(server.name(), &want, &why)) << why;
    ASSERT_TRUE(g.grabChanged(reinterpret_cast<uint8_t *>(got.data()), kW * 4, {{101, 53, 40, 40}}));
    EXPECT_TRUE(got == want) << "partial grab, shm " << shm;
    // The cells cover the whole screen, so repainting also erases the copied block.
    paint(dpy);  // the original scene for the next round
    ASSERT_TRUE(xwdRoot(server.name(), &want, &why)) << why;
  }
}

// The `what` strings become the test-name suffixes.
INSTANTIATE_TEST_SUITE_P(Depths, X11Depth,
                         ::testing::Values(DepthCase{"Depth8PseudoColor", 8}, DepthCase{"Depth16", 16},
                                           DepthCase{"Depth24", 24}, DepthCase{"Depth30", 30}),
                         [](const ::testing::TestParamInfo<DepthCase> &p) { return std::string(p.param.what); });

// Layouts no local Xvfb offers: the other byte order and 24-bit pixels.
TEST(X11Pixels, MaskLayoutsOfEitherByteOrder) {
  struct Case {
    const char *what;
    int bpp;
    uint32_t r, g, b;
    bool msb;
    // Each case gives one pixel as stored in memory and the BGRA word expected from it.
    std::vector<uint8_t> bytes;  // one pixel
    uint32_t want;
  } cases[] = {
      {"565 LSB", 16, 0xF800, 0x07E0, 0x001F, false, {0x1F, 0xF8}, 0xFFFF00FFu},
      {"565 MSB", 16, 0xF800, 0x07E0, 0x001F, true, {0xF8, 0x1F}, 0xFFFF00FFu},
      {"555", 16, 0x7C00, 0x03E0, 0x001F, false, {0xE0, 0x03}, 0xFF00FF00u},
      {"888 packed", 24, 0xFF0000, 0xFF00, 0xFF, false, {0x11, 0x22, 0x33}, 0xFF332211u},
      {"888 MSB", 32, 0xFF0000, 0xFF00, 0xFF, true, {0x00, 0x33, 0x22, 0x11}, 0xFF332211u},
      {"2-10-10-10", 32, 0x3FF00000, 0xFFC00, 0x3FF, false, {0xFF, 0x03, 0x00, 0x00}, 0xFF0000FFu},
      {"BGR order", 32, 0xFF, 0xFF00, 0xFF0000, false, {0x11, 0x22, 0x33, 0x00}, 0xFF112233u},
  };
  for (const auto &c : cases) {
    // For example, in "565 LSB" the bytes 1F F8 read as 0xF81F: red 0x1F scales to FF, green 0
    // stays 0, blue 0x1F scales to FF, giving 0xFFFF00FF.
    PixelFormat f = PixelFormat::fromMasks(c.bpp, c.r, c.g, c.b, c.msb);
    ASSERT_TRUE(f.supported()) << c.what << ": " << f.why();
    uint32_t got = 0;
    f.convert(c.bytes.data(), c.bytes.size(), reinterpret_cast<uint8_t *>(&got), 4, 1, 1);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The red mask 0xF0F000 has a gap in its bits, so the format must be refused.
  EXPECT_FALSE(PixelFormat::fromMasks(32, 0xF0F000, 0xFF, 0x0F0000, false).supported()) << "broken mask";
  PixelFormat four = PixelFormat::fromMasks(4, 0x8, 0x4, 0x2, false);
  EXPECT_FALSE(four.supported()) << "4 bits per pixel";
  // why() has to name the reason for the refusal, not just report that the format is unsupported.
  EXPECT_NE(four.why().find("4 bits per pixel"), std::string::npos) << four.why();
}

}  // namespace
}  // namespace macplatform::x11
