// The X11 back end's pieces that need no server: tables and arithmetic.
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "x11/X11Capture.h"
#include "x11/X11Input.h"
#include "x11/X11Keymap.h"
#include "x11/X11Monitors.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <set>

namespace macplatform::x11 {
namespace {

// Each case pairs a RandR rotation with the clockwise angle expected: RR_Rotate_90 expects 270 and
// RR_Rotate_270 expects 90, so the quarter turns swap while 0 and 180 stay put.
TEST(X11Pieces, RotationIsClockwiseDegrees) {
  struct Case {
    Rotation rr;
    double degrees;
  } cases[] = {
      {RR_Rotate_0, 0},
      {RR_Rotate_90, 270},
      {RR_Rotate_180, 180},
      {RR_Rotate_270, 90},
      // Reflection bits do not change the angle.
      {RR_Rotate_90 | RR_Reflect_X, 270},
  };
  for (const auto &c : cases) EXPECT_EQ(rotationDegrees(c.rr), c.degrees) << c.rr;
}

// With timing present the rate is dotClock / (hTotal * vTotal): 148500000 / (2200 * 1125) =
// 148500000 / 2475000 = 60; a null mode or a zeroed one falls back to 60.
TEST(X11Pieces, RefreshFromModeTimingOr60) {
  XRRModeInfo mode{};
  EXPECT_EQ(refreshRate(nullptr), 60);
  EXPECT_EQ(refreshRate(&mode), 60);  // Xvfb's modes carry no timing
  mode.dotClock = 148500000;          // 1920x1080@60 CEA timing
  mode.hTotal = 2200;
  mode.vTotal = 1125;
  EXPECT_DOUBLE_EQ(refreshRate(&mode), 60);
  // The same timing with RR_Interlace set is expected to double, 60 to 120.
  mode.modeFlags = RR_Interlace;
  EXPECT_DOUBLE_EQ(refreshRate(&mode), 120);
}

// The first id handed out equals the base given to the constructor; later ids differ, and an id
// once forgotten is not handed out again.
TEST(X11Pieces, MonitorIdsStableAndNeverReused) {
  MonitorIds ids(0x10000000);
  uint32_t a = ids.idFor(100), b = ids.idFor(200);
  EXPECT_EQ(a, 0x10000000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(ids.idFor(100), a);
  // retain keeps only the listed keys, so 100 is dropped here while 200 keeps its id.
  ids.retain({200});
  EXPECT_EQ(ids.idFor(200), b);
  uint32_t again = ids.idFor(100);  // came back: a new display
  EXPECT_NE(again, a);
  EXPECT_NE(again, b);
}

// The table must be strictly ascending by macKeyCode, with no NoSymbol entries and no keysym
// twice, except XK_KP_Enter, which may appear more than once.
TEST(X11Pieces, KeyTableSortedUniqueAndComplete) {
  size_t n = 0;
  const KeyMapping *table = macKeyTable(&n);
  std::set<KeySym> syms;
  for (size_t i = 0; i < n; ++i) {
    if (i) {
      EXPECT_LT(table[i - 1].macKeyCode, table[i].macKeyCode) << "table not sorted at " << i;
    }
    EXPECT_NE(table[i].keysym, KeySym(NoSymbol));
    // insert().second is false when the keysym is already in the set, which only XK_KP_Enter may
    // cause.
    EXPECT_TRUE(syms.insert(table[i].keysym).second || table[i].keysym == XK_KP_Enter)
        << "keysym twice: " << table[i].keysym;
  }
  struct Case {
    uint16_t mac;
    KeySym sym;
  } cases[] = {
      {0x00, XK_a},          {0x06, XK_z},       {0x1D, XK_0},         {0x19, XK_9},       {0x24, XK_Return},
      {0x30, XK_Tab},        {0x31, XK_space},   {0x33, XK_BackSpace}, {0x35, XK_Escape},  {0x75, XK_Delete},
      {0x27, XK_apostrophe}, {0x2C, XK_slash},   {0x32, XK_grave},     {0x38, XK_Shift_L}, {0x3B, XK_Control_L},
      {0x3A, XK_Alt_L},      {0x37, XK_Super_L}, {0x39, XK_Caps_Lock}, {0x7A, XK_F1},      {0x60, XK_F5},
      {0x6F, XK_F12},        {0x5A, XK_F20},     {0x7B, XK_Left},      {0x7C, XK_Right},   {0x7D, XK_Down},
      {0x7E, XK_Up},         {0x73, XK_Home},    {0x77, XK_End},       {0x74, XK_Page_Up}, {0x79, XK_Page_Down},
      {0x52, XK_KP_0},       {0x5C, XK_KP_9},    {0x4C, XK_KP_Enter},  {0x45, XK_KP_Add},  {0x4A, XF86XK_AudioMute},
  };
  for (const auto &c : cases) EXPECT_EQ(keysymForMacKey(c.mac), c.sym) << std::hex << c.mac;
  // Fn and codes that name no key.
  for (uint16_t none : {0x3F, 0x34, 0x7F, 0xFFFF}) EXPECT_EQ(keysymForMacKey(none), KeySym(NoSymbol)) << none;
}

// Trace of "small deltas add up": P/2 gives 0 clicks with P/2 kept; the next P/2 reaches P, gives
// 1 click and leaves 0. A huge delta yields kMaxClicks and drops the rest, so a later P yields
// just 1.
TEST(X11Pieces, WheelKeepsRemainderAndCapsFloods) {
  constexpr int32_t P = WheelAccumulator::kPixelsPerClick;
  struct Case {
    const char *what;
    std::vector<int32_t> deltas;
    std::vector<int32_t> clicks;
  } cases[] = {
      {"whole clicks", {3 * P, -2 * P}, {3, -2}},
      {"small deltas add up", {P / 2, P / 2, P / 2, P / 2}, {0, 1, 0, 1}},
      {"remainder kept across a click", {P + P / 2, P / 2}, {1, 1}},
      {"opposite remainder cancels", {P / 2, -(P / 2), P / 2}, {0, 0, 0}},
      {"huge delta is cut, not queued", {INT32_MAX, 0, P}, {WheelAccumulator::kMaxClicks, 0, 1}},
      {"huge negative", {INT32_MIN, -P}, {-WheelAccumulator::kMaxClicks, -1}},
  };
  for (const auto &c : cases) {
    // A fresh accumulator per case keeps one case's remainder out of the next.
    WheelAccumulator w;
    std::vector<int32_t> got;
    for (int32_t d : c.deltas) got.push_back(w.add(d));
    EXPECT_EQ(got, c.clicks) << c.what;
  }
}

// Edges that only touch give an empty Rect; in the last case a's right edge, INT32_MAX - 1 +
// INT32_MAX, does not fit in int32, yet the expected width is 1.
TEST(X11Pieces, IntersectClipsWithoutOverflow) {
  struct Case {
    Rect a, b, want;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, {}},
      {{-5, -5, 10, 10}, {0, 0, 100, 100}, {0, 0, 5, 5}},
      {{INT32_MAX - 1, 0, INT32_MAX, 1}, {0, 0, INT32_MAX, 1}, {INT32_MAX - 1, 0, 1, 1}},
  };
  for (const auto &c : cases) EXPECT_EQ(intersect(c.a, c.b), c.want);
}

// The source stride is 16 bytes (4 pixels, 3 used) and the destination stride 20 (5 pixels); each
// copied pixel keeps its low 24 bits and gets 0xFF in the top byte, and the padding pixel
// 0xDEADBEEF is never copied.
TEST(X11Pieces, CopyOpaqueSetsAlphaHonoursStrides) {
  // 3x2 source with padded rows; the unused byte holds garbage on purpose.
  const uint32_t src[] = {0x00112233, 0x7F445566, 0xAB778899, 0xDEADBEEF,
                          0x00000000, 0x01FFFFFF, 0x00ABCDEF, 0xDEADBEEF};
  uint32_t dst[2][5];
  // A sentinel in every destination pixel shows any write outside the 3x2 area.
  for (auto &row : dst)
    for (auto &p : row) p = 0x12345678;
  copyOpaque(reinterpret_cast<const uint8_t *>(src), 16, reinterpret_cast<uint8_t *>(dst), 20, 3, 2);
  const uint32_t want[2][3] = {{0xFF112233, 0xFF445566, 0xFF778899}, {0xFF000000, 0xFFFFFFFF, 0xFFABCDEF}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dst[y][x], want[y][x]) << x << "," << y;
    EXPECT_EQ(dst[y][3], 0x12345678u) << "wrote past the row";
  }
}

}  // namespace
}  // namespace macplatform::x11
