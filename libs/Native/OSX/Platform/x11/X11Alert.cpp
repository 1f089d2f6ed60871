/*
 * Shows a modal alert dialog on an X server for a CF user-notification request and waits for its
 * answer. Text is decoded from UTF-8, wrapped to a fixed width with glyph advances taken from
 * Fonts, which picks a fallback font per code point. Dialog lays out header, message and buttons,
 * paints them once into a pixmap that becomes the window background, then runs an event loop until
 * a key, click or close request gives a response. showAlert lets one dialog run at a time under a
 * single mutex and keeps one Connection and its two Fonts for the whole process. A Dialog must be
 * driven as ready, layout, create, then run.
 */
#include "x11/X11Alert.h"

#include "x11/X11Connection.h"

#include <CoreFoundation/CoreFoundation.h>
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace macplatform::x11 {

namespace {

// Ideographs, kana, hangul and full-width forms: a line may break before
// or after any of them.
inline bool breaksAround(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace

// Greedy wrapping: `breakAt` tracks the last place the line may break, and when a non-space
// character would push the line past `width`, the line is cut there and its tail is carried on.
// Spaces never trigger a cut, so trailing spaces may overrun and are trimmed by finish. Example
// with every advance 1 and width 8: "hello world" reaches "hello wo" with breakAt 6; 'r'
// overflows, "hello" is emitted, "wo" carries on, and the result is {"hello", "world"}.
std::vector<std::u32string> wrapLines(const std::u32string &text, int width,
                                      const std::function<int(char32_t)> &advance) {
  std::vector<std::u32string> lines;
  std::u32string line;
  int lineWidth = 0;
  // Position in `line` after which it may break, and the width up to there.
  size_t breakAt = std::u32string::npos;
  // Trailing spaces are dropped from every emitted line, so a cut after a space never leaves the
  // space on screen.
  auto finish = [&](std::u32string done) {
    while (!done.empty() && done.back() == U' ') done.pop_back();
    lines.push_back(std::move(done));
  };
  auto widthOf = [&](const std::u32string &s) {
    int w = 0;
    for (char32_t c : s) w += advance(c);
    return w;
  };
  for (char32_t c : text) {
    if (c == U'\n') {
      finish(line);
      line.clear();
      lineWidth = 0;
      breakAt = std::u32string::npos;
      continue;
    }
    if (c == U'\t' || c == U'\r') c = U' ';
    // Because `lines` is non-empty after the first line, this also drops leading spaces of a
    // paragraph that follows an explicit newline.
    if (c == U' ' && line.empty() && !lines.empty()) continue;  // no space at the start of a wrapped line
    int a = advance(c);
    // Only a non-space character on a non-empty line can force a cut, so a single glyph wider than
    // `width` still gets a line of its own.
    if (c != U' ' && lineWidth + a > width && !line.empty()) {
      // A wide ideograph may itself start the new line, so the cut moves to just before it.
      if (breaksAround(c)) breakAt = line.size();
      // A break at position 0 would emit an empty line and carry everything, so that case falls to
      // the hard cut below.
      if (breakAt != std::u32string::npos && breakAt > 0) {
        std::u32string rest = line.substr(breakAt);
        size_t lead = rest.find_first_not_of(U' ');
        rest = lead == std::u32string::npos ? std::u32string() : rest.substr(lead);
        finish(line.substr(0, breakAt));
        line = rest;
      } else {
        // One word wider than the line: broken where it overflows.
        finish(line);
        line.clear();
      }
      // The carried tail's width is summed again from scratch, since only the cut line's total was
      // known.
      lineWidth = widthOf(line);
      breakAt = std::u32string::npos;
    }
    // Marks a break before an ideograph; skipped on an empty line, where breaking would gain
    // nothing.
    if (breaksAround(c) && !line.empty()) breakAt = line.size();
    line.push_back(c);
    lineWidth += a;
    // Marks a break after a space or an ideograph, to be used if a later character overflows.
    if (c == U' ' || breaksAround(c)) breakAt = line.size();
  }
  // Empty input still yields one empty line, while a trailing newline adds none: "a\n" gives
  // {"a"}.
  if (!line.empty() || lines.empty()) finish(line);
  return lines;
}

// Decodes each well-formed sequence to one code point; any bad sequence yields U+FFFD and skips
// only its first byte, so decoding picks up again at the next byte.
std::u32string decodeUtf8(const std::string &text) {
  std::u32string out;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    // Length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a
    // continuation byte or 0xF8 and above gives 0, which fails.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut short by the end of the string fails rather than reading past it.
    bool ok = len > 0 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + size_t(k)] & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (p[i + size_t(k)] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no text.
    static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length, so C0 80 (a two-byte form of 0) is below 0x80 and rejected; it comes out
    // as two U+FFFD, one per byte.
    if (ok && (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += size_t(len);
  }
  return out;
}

// The default button is always present, labelled "OK" when none is given; the order default,
// alternate, other is the order layout places them, right to left.
std::vector<AlertButton> alertButtons(const AlertRequest &r) {
  std::vector<AlertButton> b;
  b.push_back({r.defaultButton ? *r.defaultButton : "OK", kCFUserNotificationDefaultResponse});
  if (r.alternateButton) b.push_back({*r.alternateButton, kCFUserNotificationAlternateResponse});
  if (r.otherButton) b.push_back({*r.otherButton, kCFUserNotificationOtherResponse});
  return b;
}

namespace {

// A font with fontconfig's fallbacks: each code point is drawn with the
// first font of the sorted list that has it.
class Fonts {
 public:
  // Any failure here leaves pattern_ or sorted_ null, and primary() then returns null, which
  // Dialog::ready() checks before anything is drawn.
  Fonts(Display *d, int screen, const char *spec) : d_(d) {
    pattern_ = FcNameParse(reinterpret_cast<const FcChar8 *>(spec));
    if (!pattern_) return;
    FcConfigSubstitute(nullptr, pattern_, FcMatchPattern);
    XftDefaultSubstitute(d, screen, pattern_);
    FcResult result = FcResultNoMatch;
    sorted_ = FcFontSort(nullptr, pattern_, FcTrue, nullptr, &result);
  }
  ~Fonts() {
    // Only fonts that were opened are closed; open_ may hold null entries for fonts that failed to
    // open.
    for (auto &[i, f] : open_)
      if (f) XftFontClose(d_, f);
    if (sorted_) FcFontSetDestroy(sorted_);
    if (pattern_) FcPatternDestroy(pattern_);
  }
  Fonts(const Fonts &) = delete;
  Fonts &operator=(const Fonts &) = delete;

  XftFont *primary() { return at(0); }
  // The choice is cached per code point, including the fallback to the primary font, so each code
  // point searches the charsets at most once; the result can still be null.
  XftFont *forChar(char32_t c) {
    auto known = byChar_.find(c);
    if (known != byChar_.end()) return known->second;
    XftFont *chosen = nullptr;
    for (int i = 0; sorted_ && i < sorted_->nfont && !chosen; ++i) {
      FcCharSet *set = nullptr;
      if (FcPatternGetCharSet(sorted_->fonts[i], FC_CHARSET, 0, &set) == FcResultMatch && set &&
          FcCharSetHasChar(set, FcChar32(c)))
        chosen = at(i);
    }
    if (!chosen) chosen = primary();
    byChar_[c] = chosen;
    return chosen;
  }
  // Uses the glyph's horizontal pen advance (xOff), not its ink width; a code point with no usable
  // font has advance 0.
  int advance(char32_t c) {
    XftFont *f = forChar(c);
    if (!f) return 0;
    FcChar32 ch = FcChar32(c);
    XGlyphInfo g{};
    XftTextExtents32(d_, f, &ch, 1, &g);
    return g.xOff;
  }

 private:
  // Opens the i-th sorted font lazily and caches the outcome even when it is null, so a font that
  // fails to open is not tried again.
  XftFont *at(int i) {
    auto it = open_.find(i);
    if (it != open_.end()) return it->second;
    XftFont *f = nullptr;
    if (sorted_ && i < sorted_->nfont) {
      FcPattern *p = FcFontRenderPrepare(nullptr, pattern_, sorted_->fonts[i]);
      if (p) {
        f = XftFontOpenPattern(d_, p);  // owns p when it succeeds
        if (!f) FcPatternDestroy(p);
      }
    }
    open_[i] = f;
    return f;
  }

  Display *d_;
  FcPattern *pattern_ = nullptr;
  FcFontSet *sorted_ = nullptr;
  std::map<int, XftFont *> open_;
  std::map<char32_t, XftFont *> byChar_;
};

// Layout metrics in pixels; kTextWidth is the wrap width for header and message.
constexpr int kMargin = 20;
constexpr int kIcon = 48;
constexpr int kTextWidth = 360;
constexpr int kButtonHeight = 28;
constexpr int kButtonGap = 12;
constexpr int kButtonMinWidth = 84;

// 8-bit components, widened to 16 bits by multiplying by 257, so 0xFF becomes 0xFFFF.
struct Rgb {
  unsigned short r, g, b;
};
constexpr Rgb kBackground{0xEC, 0xEC, 0xEC};
constexpr Rgb kText{0x1E, 0x1E, 0x1E};
constexpr Rgb kFace{0xFF, 0xFF, 0xFF};
constexpr Rgb kFrame{0x9A, 0x9A, 0x9A};
constexpr Rgb kDefault{0x2F, 0x7B, 0xF5};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};

// A button with its place in the window; contains() is half-open, so x + w is already outside.
struct PlacedButton {
  AlertButton button;
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Holds references to the request and both Fonts, which must outlive it; the destructor frees only
// what create() managed to make.
class Dialog {
 public:
  Dialog(Connection &c, const AlertRequest &r, Fonts &bold, Fonts &regular)
      : c_(c), d_(c.display()), screen_(DefaultScreen(d_)), request_(r), bold_(bold), regular_(regular) {}
  ~Dialog() {
    for (XftColor *col : {&text_, &white_})
      if (haveColors_) XftColorFree(d_, DefaultVisual(d_, screen_), DefaultColormap(d_, screen_), col);
    if (draw_) XftDrawDestroy(draw_);
    if (gc_) XFreeGC(d_, gc_);
    if (picture_) XFreePixmap(d_, picture_);
    if (win_) XDestroyWindow(d_, win_);
    // Syncing makes the server process the frees before the next dialog or caller uses the
    // connection.
    XSync(d_, False);
  }

  bool ready() { return bold_.primary() && regular_.primary(); }

  void layout() {
    icon_ = request_.level != kCFUserNotificationPlainAlertLevel;
    textX_ = kMargin + (icon_ ? kIcon + 16 : 0);
    auto boldAdvance = [this](char32_t ch) { return bold_.advance(ch); };
    auto regularAdvance = [this](char32_t ch) { return regular_.advance(ch); };
    header_ = wrapLines(decodeUtf8(request_.header), kTextWidth, boldAdvance);
    message_ = request_.message.empty() ? std::vector<std::u32string>{}
                                        : wrapLines(decodeUtf8(request_.message), kTextWidth, regularAdvance);
    // A text longer than the screen is cut where the dialog would leave it.
    const size_t most = size_t(std::max(4, DisplayHeight(d_, screen_) * 2 / 3 / lineHeight(regular_)));
    for (auto *lines : {&header_, &message_})
      if (lines->size() > most) {
        lines->resize(most);
        // The ellipsis is added to the last kept line without rewrapping, so that line may run a
        // little past the wrap width.
        lines->back() += U"\u2026";
      }
    int y = kMargin;
    headerTop_ = y;
    y += int(header_.size()) * lineHeight(bold_);
    if (!message_.empty()) y += 8;
    messageTop_ = y;
    y += int(message_.size()) * lineHeight(regular_);
    // With an icon the text block is at least as tall as the icon.
    if (icon_) y = std::max(y, kMargin + kIcon);
    y += kMargin;
    // Buttons right to left from the default; the other button stands
    // apart on the left.
    std::vector<AlertButton> buttons = alertButtons(request_);
    int widthNeeded = 0;
    for (const auto &b : buttons) {
      PlacedButton p;
      p.button = b;
      // Title width plus 32 pixels of padding, at least 84: a 40-pixel title gives 84, a 70-pixel
      // one gives 102.
      p.w = std::max(kButtonMinWidth, textWidth(regular_, decodeUtf8(b.title)) + 32);
      p.h = kButtonHeight;
      p.y = y;
      widthNeeded += p.w + kButtonGap;
      buttons_.push_back(p);
    }
    // Wide enough for both the text column and the row of buttons; with an icon textX_ is 84,
    // giving 464, while three minimum buttons need 3 * 96 + 40 + 24 = 352, so 464 wins.
    width_ = std::max(textX_ + kTextWidth + kMargin, widthNeeded + 2 * kMargin + kButtonGap * 2);
    height_ = y + kButtonHeight + kMargin;
    int right = width_ - kMargin;
    for (auto &p : buttons_) {
      if (p.button.response == kCFUserNotificationOtherResponse) {
        p.x = textX_;
        continue;
      }
      // Each button goes left of the previous one; at width 464 the default lands at x 360 and the
      // alternate at 264.
      p.x = right - p.w;
      right = p.x - kButtonGap;
    }
  }

  // Returns false when drawing or colours fail; the window and pixmap made by then are freed by
  // the destructor.
  bool create() {
    Visual *visual = DefaultVisual(d_, screen_);
    Colormap cmap = DefaultColormap(d_, screen_);
    int x = 0, y = 0;
    centre(&x, &y);
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    win_ = XCreateWindow(d_, c_.root(), x, y, unsigned(width_), unsigned(height_), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWEventMask, &a);
    // Drawn once into a pixmap that is the window's background: the server
    // shows it whole on every exposure, and nobody sees it half drawn.
    picture_ = XCreatePixmap(d_, win_, unsigned(width_), unsigned(height_), unsigned(DefaultDepth(d_, screen_)));
    gc_ = XCreateGC(d_, picture_, 0, nullptr);
    draw_ = XftDrawCreate(d_, picture_, visual, cmap);
    haveColors_ = colour(kText, &text_) && colour(kWhite, &white_);
    if (!draw_ || !haveColors_) return false;
    paint();
    // The background is set only after paint(), so the window is never mapped with a half-drawn
    // picture.
    XSetWindowBackgroundPixmap(d_, win_, picture_);

    XSizeHints *hints = XAllocSizeHints();
    // Equal minimum and maximum sizes ask the window manager for a fixed, non-resizable dialog.
    hints->flags = USPosition | USSize | PMinSize | PMaxSize;
    hints->x = x;
    hints->y = y;
    hints->width = hints->min_width = hints->max_width = width_;
    hints->height = hints->min_height = hints->max_height = height_;
    XClassHint klass{const_cast<char *>(kAlertClassName), const_cast<char *>(kAlertClass)};
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = True;
    Xutf8SetWMProperties(d_, win_, request_.header.c_str(), request_.header.c_str(), nullptr, 0, hints, &wm, &klass);
    XFree(hints);
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    // EWMH titles in UTF-8 alongside the ICCCM ones set just above, for window managers that read
    // only these.
    for (const char *prop : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
      XChangeProperty(d_, win_, XInternAtom(d_, prop, False), utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(request_.header.data()), int(request_.header.size()));
    Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&type), 1);
    // Asks the window manager to keep the dialog modal and above other windows.
    Atom states[] = {XInternAtom(d_, "_NET_WM_STATE_MODAL", False), XInternAtom(d_, "_NET_WM_STATE_ABOVE", False)};
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(states), 2);
    deleteWindow_ = XInternAtom(d_, "WM_DELETE_WINDOW", False);
    // With WM_DELETE_WINDOW registered, the close button sends a ClientMessage, handled as cancel,
    // rather than the window being destroyed.
    XSetWMProtocols(d_, win_, &deleteWindow_, 1);
    XMapRaised(d_, win_);
    XFlush(d_);
    return true;
  }

  // Runs until answered; false when the server went away.
  bool run(uint64_t *response) {
    // Drains every queued event before waiting; the 250 ms poll only wakes the loop, since
    // XPending reads from the socket itself, and a timeout just leads back to the broken() check.
    const int fd = ConnectionNumber(d_);
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (handle(ev, response)) return true;
      }
      if (c_.broken()) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 250) > 0 && (p.revents & (POLLHUP | POLLERR))) {
        c_.markBroken();
        return false;
      }
    }
  }

 private:
  // Font height plus 3 pixels of leading, or 16 when the set has no primary font.
  static int lineHeight(Fonts &f) {
    XftFont *p = f.primary();
    return p ? p->ascent + p->descent + 3 : 16;
  }
  static int textWidth(Fonts &f, const std::u32string &s) {
    int w = 0;
    for (char32_t ch : s) w += f.advance(ch);
    return w;
  }

  // Uses the primary monitor, else the first with an output, else the whole screen; centred across
  // and a third of the way down, never placed above or left of the chosen area's origin.
  void centre(int *x, int *y) {
    int rx = 0, ry = 0, rw = DisplayWidth(d_, screen_), rh = DisplayHeight(d_, screen_);
    int count = 0;
    if (XRRMonitorInfo *m = c_.hasRandr ? XRRGetMonitors(d_, c_.root(), True, &count) : nullptr) {
      int pick = -1;
      for (int i = 0; i < count && pick < 0; ++i)
        if (m[i].primary) pick = i;
      for (int i = 0; i < count && pick < 0; ++i)
        if (m[i].noutput > 0) pick = i;
      if (pick >= 0) rx = m[pick].x, ry = m[pick].y, rw = m[pick].width, rh = m[pick].height;
      XRRFreeMonitors(m);
    }
    *x = rx + std::max(0, (rw - width_) / 2);
    *y = ry + std::max(0, (rh - height_) / 3);
  }

  // Allocates the colour in the default colormap each call and falls back to black if that fails.
  unsigned long pixel(Rgb c) {
    XColor x{};
    x.red = static_cast<unsigned short>(c.r * 257);
    x.green = static_cast<unsigned short>(c.g * 257);
    x.blue = static_cast<unsigned short>(c.b * 257);
    x.flags = DoRed | DoGreen | DoBlue;
    return XAllocColor(d_, DefaultColormap(d_, screen_), &x) ? x.pixel : BlackPixel(d_, screen_);
  }
  // Always fully opaque.
  bool colour(Rgb c, XftColor *out) {
    XRenderColor rc{static_cast<unsigned short>(c.r * 257), static_cast<unsigned short>(c.g * 257),
                    static_cast<unsigned short>(c.b * 257), 0xFFFF};
    return XftColorAllocValue(d_, DefaultVisual(d_, screen_), DefaultColormap(d_, screen_), &rc, out);
  }

  // Draws `s` with each code point in a font that has it.
  void drawText(Fonts &f, XftColor *col, int x, int baseline, const std::u32string &s) {
    size_t i = 0;
    while (i < s.size()) {
      XftFont *font = f.forChar(s[i]);
      size_t j = i + 1;
      while (j < s.size() && f.forChar(s[j]) == font) ++j;
      std::vector<FcChar32> run(s.begin() + long(i), s.begin() + long(j));
      if (font) {
        XftDrawString32(draw_, col, font, x, baseline, run.data(), int(run.size()));
        XGlyphInfo g{};
        XftTextExtents32(d_, font, run.data(), int(run.size()), &g);
        x += g.xOff;
      }
      i = j;
    }
  }

  // Draws only for note, caution and stop; any other non-plain level keeps the icon's space but
  // leaves it empty.
  void drawIcon() {
    const int x = kMargin, y = kMargin, s = kIcon;
    auto fill = [&](Rgb c) { XSetForeground(d_, gc_, pixel(c)); };
    if (request_.level == kCFUserNotificationNoteAlertLevel) {
      fill({0x2F, 0x7B, 0xF5});
      XFillArc(d_, picture_, gc_, x, y, s, s, 0, 360 * 64);
      fill(kWhite);
      XFillArc(d_, picture_, gc_, x + s / 2 - 4, y + 9, 8, 8, 0, 360 * 64);
      XFillRectangle(d_, picture_, gc_, x + s / 2 - 4, y + 20, 8, 19);
    } else if (request_.level == kCFUserNotificationCautionAlertLevel) {
      fill({0xF2, 0xB7, 0x05});
      XPoint tri[] = {{short(x + s / 2), short(y + 1)}, {short(x + s), short(y + s - 2)}, {short(x), short(y + s - 2)}};
      XFillPolygon(d_, picture_, gc_, tri, 3, Convex, CoordModeOrigin);
      fill(kText);
      XFillRectangle(d_, picture_, gc_, x + s / 2 - 3, y + 15, 6, 17);
      XFillRectangle(d_, picture_, gc_, x + s / 2 - 3, y + 36, 6, 6);
    } else if (request_.level == kCFUserNotificationStopAlertLevel) {
      fill({0xD9, 0x2D, 0x20});
      // With the 48-pixel icon each cut corner is 13 pixels.
      const int k = s * 29 / 100;  // the octagon's cut corners
      XPoint oct[] = {{short(x + k), short(y)},         {short(x + s - k), short(y)},     {short(x + s), short(y + k)},
                      {short(x + s), short(y + s - k)}, {short(x + s - k), short(y + s)}, {short(x + k), short(y + s)},
                      {short(x), short(y + s - k)},     {short(x), short(y + k)}};
      XFillPolygon(d_, picture_, gc_, oct, 8, Convex, CoordModeOrigin);
      fill(kWhite);
      XFillRectangle(d_, picture_, gc_, x + 10, y + s / 2 - 4, s - 20, 8);
    }
  }

  // ready() has already ensured both primary fonts exist, so the ascent and descent reads below
  // are on non-null fonts.
  void paint() {
    XSetForeground(d_, gc_, pixel(kBackground));
    XFillRectangle(d_, picture_, gc_, 0, 0, unsigned(width_), unsigned(height_));
    if (icon_) drawIcon();
    XftFont *b = bold_.primary();
    XftFont *r = regular_.primary();
    int y = headerTop_;
    for (const auto &line : header_) {
      drawText(bold_, &text_, textX_, y + b->ascent, line);
      y += lineHeight(bold_);
    }
    y = messageTop_;
    for (const auto &line : message_) {
      drawText(regular_, &text_, textX_, y + r->ascent, line);
      y += lineHeight(regular_);
    }
    for (const auto &p : buttons_) {
      bool isDefault = p.button.response == kCFUserNotificationDefaultResponse;
      XSetForeground(d_, gc_, pixel(isDefault ? kDefault : kFace));
      XFillRectangle(d_, picture_, gc_, p.x, p.y, unsigned(p.w), unsigned(p.h));
      XSetForeground(d_, gc_, pixel(isDefault ? kDefault : kFrame));
      XDrawRectangle(d_, picture_, gc_, p.x, p.y, unsigned(p.w - 1), unsigned(p.h - 1));
      std::u32string title = decodeUtf8(p.button.title);
      int tw = textWidth(regular_, title);
      // Places the baseline so the font's ascent-plus-descent box is centred vertically in the
      // button.
      int baseline = p.y + (p.h + r->ascent - r->descent) / 2;
      drawText(regular_, isDefault ? &white_ : &text_, p.x + (p.w - tw) / 2, baseline, title);
    }
    XFlush(d_);
  }

  bool handle(const XEvent &ev, uint64_t *response) {
    if (ev.xany.window != win_) return false;  // an earlier dialog's
    switch (ev.type) {
      case MapNotify: {
        // Keys go to the alert, as to a modal dialog.
        ErrorTrap trap(d_);
        XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
        trap.sync();
        return false;
      }
      case KeyPress: {
        // Index 0 is the unshifted keysym, so Return and Escape are recognised whatever modifiers
        // are held.
        KeySym sym = XLookupKeysym(const_cast<XKeyEvent *>(&ev.xkey), 0);
        if (sym == XK_Return || sym == XK_KP_Enter) {
          *response = kCFUserNotificationDefaultResponse;
          return true;
        }
        if (sym == XK_Escape) {
          *response = kCFUserNotificationCancelResponse;
          return true;
        }
        return false;
      }
      case ButtonPress:
        // A press only records which button is under the pointer; the answer comes on release over
        // that same button, so dragging off before release answers nothing.
        pressed_ = -1;
        if (ev.xbutton.button == Button1)
          for (size_t i = 0; i < buttons_.size(); ++i)
            if (buttons_[i].contains(ev.xbutton.x, ev.xbutton.y)) pressed_ = int(i);
        return false;
      case ButtonRelease:
        if (ev.xbutton.button == Button1 && pressed_ >= 0 &&
            buttons_[size_t(pressed_)].contains(ev.xbutton.x, ev.xbutton.y)) {
          *response = buttons_[size_t(pressed_)].button.response;
          return true;
        }
        pressed_ = -1;
        return false;
      case ClientMessage:
        // The window manager's close request answers as cancel, like Escape.
        if (ev.xclient.format == 32 && Atom(ev.xclient.data.l[0]) == deleteWindow_) {
          *response = kCFUserNotificationCancelResponse;
          return true;
        }
        return false;
      default: return false;
    }
  }

  Connection &c_;
  Display *d_;
  int screen_;
  const AlertRequest &request_;
  Fonts &bold_, &regular_;
  Window win_ = 0;
  Pixmap picture_ = 0;
  GC gc_ = nullptr;
  XftDraw *draw_ = nullptr;
  XftColor text_{}, white_{};
  bool haveColors_ = false;
  Atom deleteWindow_ = 0;
  bool icon_ = false;
  int textX_ = 0, headerTop_ = 0, messageTop_ = 0, width_ = 0, height_ = 0;
  std::vector<std::u32string> header_, message_;
  std::vector<PlacedButton> buttons_;
  int pressed_ = -1;
};

}  // namespace

// Returns false when the display cannot be opened, fonts are missing, window setup fails or the
// server goes away; `response` is written only when the dialog was answered.
bool showAlert(const char *displayName, const AlertRequest &request, uint64_t *response) {
  // Xft keeps process-wide state without a lock of its own.
  static std::mutex one;  // held for the whole of a dialog; guards the connection
  // One connection for every dialog of the process, kept open with its
  // fonts: Xft and Render keep what they know of a display by its address,
  // and a display opened after another was closed often gets the same
  // address and then requests of the closed one's extension codes.
  struct Session {
    std::unique_ptr<Connection> c;
    std::unique_ptr<Fonts> bold, regular;
  };
  static Session *session = nullptr;
  // Sessions of a server that went away: Xlib's state for a lost display
  // stays allocated (see ~Connection), and so do the fonts on it.
  static std::vector<Session *> *gone = new std::vector<Session *>;
  std::lock_guard<std::mutex> lock(one);
  // A session whose server went away is set aside and a new connection is opened for this dialog.
  if (session && session->c->broken()) {
    gone->push_back(session);
    session = nullptr;
  }
  if (!session) {
    std::string why;
    auto c = Connection::open(displayName, &why);
    if (!c) return false;
    session = new Session;
    Display *d = c->display();
    session->bold = std::make_unique<Fonts>(d, DefaultScreen(d), "sans-serif:bold:pixelsize=15");
    session->regular = std::make_unique<Fonts>(d, DefaultScreen(d), "sans-serif:pixelsize=13");
    session->c = std::move(c);
  }
  Connection *c = session->c.get();
  // Stays cancel unless the dialog actually answers.
  uint64_t answer = kCFUserNotificationCancelResponse;
  bool answered = false;
  {
    Dialog dialog(*c, request, *session->bold, *session->regular);
    if (!dialog.ready()) return false;
    dialog.layout();
    if (!dialog.create()) return false;
    answered = dialog.run(&answer);
  }
  if (answered && response) *response = answer;
  return answered;
}

}  // namespace macplatform::x11
