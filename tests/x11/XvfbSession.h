// The suite's X server: an Xvfb that main() starts before any test and
// stops after the last, and small helpers for driving it as other X clients
// would.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace x11test {

// ":N" of the running Xvfb.
const std::string &displayName();

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// Xvfb's screen never grows past the size it starts with: it starts this
// large and is shrunk to kScreenWidth x kScreenHeight, so that virtual
// displays have room.
constexpr int kScreenMaxWidth = 4096;
constexpr int kScreenMaxHeight = 2160;

// Runs a program (argv[0] looked up in PATH) with DISPLAY set, waits for it
// (bounded) and returns its exit status (-1 when it could not run or did
// not finish); its standard output goes to *out when given.
int run(const std::vector<std::string> &argv, std::string *out = nullptr);

// Starts an Xvfb of the given screen ("1920x1080x24") with extra arguments,
// on display number `number` (negative: a free one), and waits until it
// accepts connections. Its pid, or -1 with *why set; *display gets ":N".
pid_t startServer(const std::string &screen, const std::vector<std::string> &extra, int number, std::string *display,
                  std::string *why);
// SIGTERM (or SIGKILL when `hard`), and waits for it.
void stopServer(pid_t pid, bool hard = false);

// Runs this test program again for the tests that `filter` names, with
// X11TEST_CHILD=1 and `env` on top of this process's environment
// ("NAME=value" sets, "NAME" removes); no suite Xvfb is started for it.
// Returns its exit status (-1: it did not finish within 60 s) with its
// standard output and error in *out.
int runChild(const std::string &filter, const std::vector<std::string> &env, std::string *out);
// True in such a child: the tests that only make sense there skip
// otherwise.
bool inChild();

// A server of its own for one test (another depth, say), started with
// `screen` as Xvfb's -screen argument ("640x480x16") and stopped with the
// object.
class ExtraXvfb {
 public:
  explicit ExtraXvfb(const std::string &screen) : pid_(startServer(screen, {}, -1, &name_, &why_)) {}
  ~ExtraXvfb() {
    if (pid_ > 0) stopServer(pid_);
  }
  ExtraXvfb(const ExtraXvfb &) = delete;
  ExtraXvfb &operator=(const ExtraXvfb &) = delete;
  bool running() const { return pid_ > 0; }
  const std::string &name() const { return name_; }  // ":N"
  const std::string &why() const { return why_; }    // when not running

 private:
  std::string name_, why_;
  pid_t pid_;
};

// A separate X client of the suite's server.
class Client {
 public:
  Client();
  ~Client();
  Display *dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  // Fills a root rectangle with 0x00RRGGBB and waits for the server.
  void fill(int x, int y, int w, int h, unsigned long rgb);

 private:
  Display *dpy_;
  GC gc_;
};

// The monitors as `xrandr --listmonitors` prints them.
struct ListedMonitor {
  std::string name;
  bool primary = false;
  int width = 0, height = 0, x = 0, y = 0;
};
std::vector<ListedMonitor> xrandrMonitors();

// Back to the server's own single monitor (every monitor the tests set is
// deleted) and to the screen size the suite starts with.
void resetMonitors();

// The root window's size as the server has it now.
void screenSize(int *width, int *height);

}  // namespace x11test
