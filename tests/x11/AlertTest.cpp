// The alert on the X11 back end: a dialog window on the suite's Xvfb, found,
// photographed and answered as a user would, with and without a window
// manager (twm).
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "MacShim.h"
#include "Wait.h"
#include "XvfbSession.h"
#include "x11/X11Alert.h"
#include "x11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

// fontconfig links the parts of a pattern by offsets, not pointers, so the
// leak checker cannot follow them and takes every pattern that lives on
// (the dialogs' fonts, fontconfig's own configuration) for a leak.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using macshim_test::eventually;
using x11test::Client;
using namespace std::chrono_literals;

constexpr uint32_t kBackground = 0xECECEC, kDefaultBlue = 0x2F7BF5;

// twm on the suite's server for as long as it lives.
class Twm {
 public:
  Twm() {
    // Its own fonts are core fonts: only "fixed" is sure to be on an Xvfb
    // (with the packaged settings twm ends at once).
    mkdir(X11_TEST_OUTPUT, 0755);
    const std::string rc = std::string(X11_TEST_OUTPUT) + "/twmrc";
    if (FILE *f = std::fopen(rc.c_str(), "w")) {
      for (const char *font : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"})
        std::fprintf(f, "%s \"fixed\"\n", font);
      std::fclose(f);
    }
    const char *argv[] = {"twm", "-f", rc.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "twm", &quiet, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    running_ = pid_ > 0 && eventually([&] { return managed(); }, 10s);
  }
  ~Twm() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Gone once the root's redirect is free again.
    eventually([&] { return !managed(); }, 10s);
  }
  bool running() const { return running_; }

 private:
  // Some client holds the root's substructure redirect: a window manager.
  // (Asking for it ourselves would keep twm from starting.)
  bool managed() {
    Client c;
    XWindowAttributes a{};
    XGetWindowAttributes(c.dpy(), c.root(), &a);
    return (a.all_event_masks & SubstructureRedirectMask) != 0;
  }
  pid_t pid_ = -1;
  bool running_ = false;
};

// An alert shown by the library on a thread of its own.
class Shown {
 public:
  Shown(std::string caption, std::string text, MessageBoxIcon icon, std::optional<std::string> def,
        std::optional<std::string> alt, std::optional<std::string> other)
      : caption_(std::move(caption)),
        text_(std::move(text)),
        def_(std::move(def)),
        alt_(std::move(alt)),
        other_(std::move(other)) {
    thread_ = std::thread([this, icon] {
      result_ = NativeDialogsMessageBox(caption_.c_str(), text_.c_str(), icon, def_ ? def_->c_str() : nullptr,
                                        alt_ ? alt_->c_str() : nullptr, other_ ? other_->c_str() : nullptr);
    });
  }
  ~Shown() {
    if (result_ < 0) {
      // Answer it, so that the thread ends.
      XEvent ev{};
      if (Window w = find()) {
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(client_.dpy(), "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(XInternAtom(client_.dpy(), "WM_DELETE_WINDOW", False));
        XSendEvent(client_.dpy(), w, False, NoEventMask, &ev);
        XSync(client_.dpy(), False);
      }
    }
    thread_.join();
  }
  // The answer once there is one (bounded wait), else -1.
  int result() {
    eventually([&] { return result_ >= 0; }, 20s);
    return result_;
  }
  bool answered() const { return result_ >= 0; }

  // The dialog's window, mapped and painted (its default button drawn).
  Window find() {
    Window found = 0;
    eventually(
        [&] {
          found = search(client_.root());
          return found && painted(found);
        },
        20s);
    return found && painted(found) ? found : 0;
  }

  // The dialog's picture as 0xRRGGBB.
  struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
  };
  Picture picture(Window w) {
    Picture p;
    XWindowAttributes a{};
    XGetWindowAttributes(client_.dpy(), w, &a);
    XImage *img = XGetImage(client_.dpy(), w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return p;
    p.width = a.width;
    p.height = a.height;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) p.px.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);
    return p;
  }

  // Buttons as found in the picture, left to right: runs of the bottom-most
  // button row that are not background.
  struct Found {
    int x = 0, y = 0, w = 0, h = 0;
    bool blue = false;
  };
  static std::vector<Found> buttons(const Picture &p) {
    std::vector<Found> out;
    int top = -1;  // the top row of the buttons: the first non-background row of the bottom band
    for (int y = p.height - 1; y >= 0 && top < 0; --y)
      for (int x = 0; x < p.width; ++x)
        if (p.at(x, y) != kBackground) {
          int yy = y;
          while (yy > 0 && p.at(x, yy - 1) != kBackground) --yy;
          top = yy;
          break;
        }
    if (top < 0) return out;
    int row = top + 3, bottom = top;
    for (int x = 0; x < p.width;) {
      if (p.at(x, row) == kBackground) {
        ++x;
        continue;
      }
      Found f;
      f.x = x;
      f.y = top;
      while (x < p.width && p.at(x, row) != kBackground) f.blue = f.blue || p.at(x, row) == kDefaultBlue, ++x;
      f.w = x - f.x;
      bottom = top;
      while (bottom + 1 < p.height && p.at(f.x + f.w / 2, bottom + 1) != kBackground) ++bottom;
      f.h = bottom - top + 1;
      out.push_back(f);
    }
    return out;
  }

  // Clicks at (x, y) of window `w` with XTest, as the user's pointer.
  void click(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(client_.dpy(), w, client_.root(), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(client_.dpy(), -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(client_.dpy(), 1, True, CurrentTime);
    XTestFakeButtonEvent(client_.dpy(), 1, False, CurrentTime);
    XSync(client_.dpy(), False);
  }
  void key(Window w, KeySym sym) {
    // Over the dialog first: a window manager may give focus to what the
    // pointer is on.
    point(w);
    KeyCode code = XKeysymToKeycode(client_.dpy(), sym);
    XTestFakeKeyEvent(client_.dpy(), code, True, CurrentTime);
    XTestFakeKeyEvent(client_.dpy(), code, False, CurrentTime);
    XSync(client_.dpy(), False);
  }
  void point(Window w) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(client_.dpy(), w, client_.root(), 10, 10, &rx, &ry, &child);
    XTestFakeMotionEvent(client_.dpy(), -1, rx, ry, CurrentTime);
    XSync(client_.dpy(), False);
  }
  void close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(client_.dpy(), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(client_.dpy(), "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(client_.dpy(), w, False, NoEventMask, &ev);
    XSync(client_.dpy(), False);
  }
  std::string title(Window w) {
    Atom utf8 = XInternAtom(client_.dpy(), "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    std::string t;
    if (XGetWindowProperty(client_.dpy(), w, XInternAtom(client_.dpy(), "_NET_WM_NAME", False), 0, 1024, False, utf8,
                           &type, &format, &n, &after, &data) == Success &&
        data)
      t.assign(reinterpret_cast<char *>(data), n);
    if (data) XFree(data);
    return t;
  }
  Display *dpy() { return client_.dpy(); }

 private:
  Window search(Window w) {
    XClassHint hint{};
    if (XGetClassHint(client_.dpy(), w, &hint)) {
      bool ours = hint.res_name && std::string(hint.res_name) == macplatform::x11::kAlertClassName;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      XWindowAttributes a{};
      if (ours && XGetWindowAttributes(client_.dpy(), w, &a) && a.map_state == IsViewable) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(client_.dpy(), w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = search(children[i]);
    if (children) XFree(children);
    return found;
  }
  bool painted(Window w) {
    Picture p = picture(w);
    for (uint32_t v : p.px)
      if (v == kDefaultBlue) return true;
    return false;
  }

  std::string caption_, text_;
  std::optional<std::string> def_, alt_, other_;
  Client client_;
  std::atomic<int> result_{-1};
  std::thread thread_;
};

// Writes the picture as PNG into the suite's output folder; its path.
std::string savePng(const Shown::Picture &p, const std::string &name) {
  mkdir(X11_TEST_OUTPUT, 0755);
  std::string path = std::string(X11_TEST_OUTPUT) + "/" + name + ".png";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return {};
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(size_t(p.width) * 3);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      uint32_t v = p.at(x, y);
      row[size_t(x) * 3] = png_byte(v >> 16);
      row[size_t(x) * 3 + 1] = png_byte(v >> 8);
      row[size_t(x) * 3 + 2] = png_byte(v);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return path;
}

const char kCaption[] = "Zugriff erlauben? ✓ 日本語";
const char kLongText[] =
    "Ein Programm möchte diesen Bildschirm aufzeichnen und Eingaben senden. Erlauben Sie den Zugriff nur, wenn Sie "
    "der Gegenstelle vertrauen. 画面の記録と入力の送信を許可しますか？ Supercalifragilisticexpialidociousness"
    "withoutanybreakatallinaverylongword.";

enum class How { Click, Return, Escape, Close };
struct AnswerCase {
  const char *name;
  bool wm;
  How how;
  int button;  // Click: 0 the default (rightmost), 1 alternate, 2 other (leftmost)
  int expected;
};

class X11AlertAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(X11AlertAnswer, AnsweredAsTheUserChose) {
  const AnswerCase &c = GetParam();
  std::optional<Twm> wm;
  if (c.wm) {
    wm.emplace();
    ASSERT_TRUE(wm->running()) << "twm did not start (package twm)";
  }
  Shown shown(kCaption, kLongText, kMessageBoxIconWarning, "Erlauben", "Ablehnen", "Später");
  Window w = shown.find();
  ASSERT_TRUE(w) << "no dialog window";
  EXPECT_FALSE(shown.answered()) << "the alert returned before the user answered";
  EXPECT_EQ(shown.title(w), kCaption);
  Shown::Picture p = shown.picture(w);
  EXPECT_FALSE(savePng(p, std::string("alert-") + c.name).empty());

  // Buttons in the macOS order: other on the left, then alternate, the
  // default rightmost and marked.
  auto found = Shown::buttons(p);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[2].blue) << "the default button is not the rightmost, marked one";
  EXPECT_FALSE(found[0].blue || found[1].blue);
  EXPECT_LT(found[0].x + found[0].w, found[1].x);

  // The long message is wrapped inside the window: text (dark pixels) in
  // the text column, none at the right margin, none below the buttons.
  int dark = 0, outside = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      uint32_t v = p.at(x, y);
      bool isDark = ((v >> 16) & 0xFF) < 0x60 && ((v >> 8) & 0xFF) < 0x60 && (v & 0xFF) < 0x60;
      if (!isDark) continue;
      ++dark;
      if (x >= p.width - 12 || y >= found[0].y + found[0].h + 4) ++outside;
    }
  EXPECT_GT(dark, 2000) << "little text drawn";
  EXPECT_EQ(outside, 0) << "text drawn outside its column";
  EXPECT_LE(p.width, 640) << "the message was not wrapped";
  EXPECT_GE(p.height, 150) << "the message was not wrapped";

  switch (c.how) {
    case How::Click: {
      const auto &b = found[size_t(2 - c.button)];
      shown.click(w, b.x + b.w / 2, b.y + b.h / 2);
      break;
    }
    case How::Return: shown.key(w, XK_Return); break;
    case How::Escape: shown.key(w, XK_Escape); break;
    case How::Close: shown.close(w); break;
  }
  EXPECT_EQ(shown.result(), c.expected);
}

const AnswerCase kAnswers[] = {
    {"default", false, How::Click, 0, kMessageBoxDefault},
    {"alternate", false, How::Click, 1, kMessageBoxAlternate},
    {"other", false, How::Click, 2, kMessageBoxOther},
    {"return", false, How::Return, 0, kMessageBoxDefault},
    {"escape", false, How::Escape, 0, kMessageBoxCancel},
    {"close", false, How::Close, 0, kMessageBoxCancel},
    {"twm_default", true, How::Click, 0, kMessageBoxDefault},
    {"twm_alternate", true, How::Click, 1, kMessageBoxAlternate},
    {"twm_other", true, How::Click, 2, kMessageBoxOther},
    {"twm_return", true, How::Return, 0, kMessageBoxDefault},
    {"twm_escape", true, How::Escape, 0, kMessageBoxCancel},
    {"twm_close", true, How::Close, 0, kMessageBoxCancel},
};
INSTANTIATE_TEST_SUITE_P(Answers, X11AlertAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto &param) { return std::string(param.param.name); });

// Which buttons a dialog has, and the icon for its level.
struct ShapeCase {
  const char *name;
  MessageBoxIcon icon;
  const char *def, *alt, *other;
  size_t buttons;
  uint32_t iconColour;  // 0: no icon
  bool defaultTitled;   // text on the default button
};

class X11AlertShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(X11AlertShape, ButtonsAndIcon) {
  const ShapeCase &c = GetParam();
  auto opt = [](const char *s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  Shown shown("Header", "Message", c.icon, opt(c.def), opt(c.alt), opt(c.other));
  Window w = shown.find();
  ASSERT_TRUE(w);
  Shown::Picture p = shown.picture(w);
  savePng(p, std::string("alert-shape-") + c.name);
  auto found = Shown::buttons(p);
  ASSERT_EQ(found.size(), c.buttons);
  const auto &def = found.back();
  EXPECT_TRUE(def.blue);
  bool titled = false;
  for (int y = def.y + 2; y < def.y + def.h - 2; ++y)
    for (int x = def.x + 2; x < def.x + def.w - 2; ++x) titled = titled || p.at(x, y) != kDefaultBlue;
  EXPECT_EQ(titled, c.defaultTitled);
  // The icon stands in the top-left corner, left of the text.
  bool iconSeen = false;
  for (int y = 20; y < 68; ++y)
    for (int x = 20; x < 68; ++x) iconSeen = iconSeen || (c.iconColour && p.at(x, y) == c.iconColour);
  bool anyColour = false;
  for (int y = 20; y < 68; ++y)
    for (int x = 20; x < 40; ++x) {
      uint32_t v = p.at(x, y);
      int r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
      anyColour = anyColour || std::max({r, g, b}) - std::min({r, g, b}) > 60;
    }
  if (c.iconColour)
    EXPECT_TRUE(iconSeen) << "no icon of its level";
  else
    EXPECT_FALSE(anyColour) << "an icon on a plain alert";
  shown.key(w, XK_Return);
  EXPECT_EQ(shown.result(), kMessageBoxDefault);
}

const ShapeCase kShapes[] = {
    {"null_default_is_ok", kMessageBoxIconNone, nullptr, nullptr, nullptr, 1, 0, true},
    {"empty_default", kMessageBoxIconNone, "", nullptr, nullptr, 1, 0, false},
    {"two_buttons", kMessageBoxIconInformation, "Yes", "No", nullptr, 2, 0x2F7BF5, true},
    {"caution", kMessageBoxIconWarning, "OK", nullptr, nullptr, 1, 0xF2B705, true},
    {"stop", kMessageBoxIconError, "OK", nullptr, "", 2, 0xD92D20, true},
    {"question_is_plain", kMessageBoxIconQuestion, "OK", nullptr, nullptr, 1, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Shapes, X11AlertShape, ::testing::ValuesIn(kShapes),
                         [](const auto &param) { return std::string(param.param.name); });

// A text of many screens is cut to fit on the screen, not drawn past it.
TEST(X11AlertBesideCapture, EndlessTextFitsOnTheScreen) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "Zeile " + std::to_string(i) + "\n";
  Shown shown("Long", text, kMessageBoxIconNone, "OK", std::nullopt, std::nullopt);
  Window w = shown.find();
  ASSERT_TRUE(w);
  Shown::Picture p = shown.picture(w);
  EXPECT_LE(p.height, x11test::kScreenHeight);
  EXPECT_EQ(Shown::buttons(p).size(), 1u);
  shown.key(w, XK_Escape);
  EXPECT_EQ(shown.result(), kMessageBoxCancel);
}

// The dialog has a connection of its own: capture and input of other
// threads go on while it waits, and the library's own input answers it.
TEST(X11AlertBesideCapture, CaptureAndInputKeepWorking) {
  std::vector<CGDirectDisplayID> ids(30);
  ASSERT_TRUE(eventually([&] { return NativeGetActiveDisplayList(ids.data()) == 1; }));
  const int W = x11test::kScreenWidth, H = x11test::kScreenHeight;
  Shown shown("Capture goes on", "While this waits.", kMessageBoxIconInformation, "Go", std::nullopt, std::nullopt);
  Window w = shown.find();
  ASSERT_TRUE(w);
  Shown::Picture p = shown.picture(w);
  auto found = Shown::buttons(p);
  ASSERT_EQ(found.size(), 1u);
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(shown.dpy(), w, DefaultRootWindow(shown.dpy()), found[0].x + found[0].w / 2,
                        found[0].y + found[0].h / 2, &rx, &ry, &child);

  std::atomic<bool> sawDialog{false}, pointerMoved{false};
  std::thread other([&] {
    if (!CaptureDisplayStreamCreate(ids[0], 0, W, H, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false)) return;
    sawDialog = eventually([&] {
      int32_t length = 0, mx = 0, my = 0;
      int64_t pts = 0;
      bool processed = false;
      Byte *buf = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
      bool seen = false;
      if (buf && length == W * H * 4) {
        uint32_t v;
        std::memcpy(&v, buf + (size_t(ry) * size_t(W) + size_t(rx - found[0].w / 2 + 3)) * 4, 4);
        seen = (v & 0xFFFFFF) == kDefaultBlue;
      }
      if (buf) CaptureDisplayStreamUnlockFrame(0, buf);
      return seen;
    });
    CaptureDisplayStreamDestroy(0);
    NativeMouseMove(5, 7, 0, 0, 0, 0);
    Client probe;
    Window r, c;
    int x = 0, y = 0, wx, wy;
    unsigned m;
    XQueryPointer(probe.dpy(), probe.root(), &r, &c, &x, &y, &wx, &wy, &m);
    pointerMoved = x == 5 && y == 7;
  });
  other.join();
  EXPECT_TRUE(sawDialog) << "capture stalled or did not show the dialog";
  EXPECT_TRUE(pointerMoved) << "input stalled while the dialog was open";
  EXPECT_FALSE(shown.answered());
  // The library's input answers the dialog: a click on its button.
  NativeMouseButton(rx, ry, 0, true, 1, 0, 0, 0, 0);
  NativeMouseButton(rx, ry, 0, false, 1, 0, 0, 0, 0);
  EXPECT_EQ(shown.result(), kMessageBoxDefault);
}

TEST(X11AlertText, LinesWrapAtSpacesAroundCjkAndInsideLongWords) {
  using macplatform::x11::decodeUtf8;
  using macplatform::x11::wrapLines;
  auto ten = [](char32_t) { return 10; };
  auto text = [](const std::vector<std::u32string> &lines) {
    std::string s;
    for (const auto &l : lines) {
      for (char32_t c : l) s += c < 0x80 ? char(c) : '#';
      s += '|';
    }
    return s;
  };
  struct {
    const char *in;
    int width;
    const char *out;
  } cases[] = {
      {"aaa bbb ccc", 70, "aaa bbb|ccc|"},
      {"aaa bbb ccc", 30, "aaa|bbb|ccc|"},
      {"abcdefghij", 40, "abcd|efgh|ij|"},
      {"one\ntwo", 200, "one|two|"},
      {"", 100, "|"},
      {"日本語日本語", 30, "###|###|"},
      {"ab 日本", 40, "ab #|#|"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(wrapLines(decodeUtf8(c.in), c.width, ten)), c.out) << c.in;
  // Bytes that are no UTF-8 become U+FFFD, one each.
  EXPECT_EQ(decodeUtf8("a\xC3(\xF0\x9F\x98\x80\xED\xA0\x80"), std::u32string(U"a\uFFFD(\U0001F600\uFFFD\uFFFD\uFFFD"));
}

}  // namespace
