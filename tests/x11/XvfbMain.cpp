// main() of the X11 suite: starts the Xvfb, checks its extensions, runs the
// tests, stops it.
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "XvfbSession.h"
#include "x11/X11Connection.h"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

// The process environment: Xvfb and run() get it unchanged, and runChild copies and edits it for
// the child.
extern char **environ;

namespace x11test {
namespace {

// Holds ":N" of the suite's server. main() sets it from startServer or, in a child, from DISPLAY;
// each Client connects to it.
std::string g_display;

// Polls waitpid with WNOHANG every 2 ms until the child is reaped (true) or the deadline passes or
// waitpid fails (false). A 5000 ms timeout allows about 2500 polls, and *status is valid only on
// true.
bool waitChild(pid_t pid, int *status, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// With -displayfd the server writes its display number once it accepts
// connections (picking a free one itself when none is given).
pid_t startServer(const std::string &screen, const std::vector<std::string> &extra, int number, std::string *display,
                  std::string *why) {
  // Close-on-exec keeps both ends out of Xvfb. Only the duplicate on fd 3 survives the exec, so
  // -displayfd 3 names it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // Xvfb's own output is discarded; only the display number is read back.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -noreset: otherwise monitors and the pointer reset whenever the last
  // client leaves. No SECURITY: with it, cursor images are refused to a
  // client once the client that set the cursor leaves.
  std::vector<std::string> args = {"Xvfb"};
  // A negative number passes no ":N", so Xvfb picks a free display and reports it through fd 3.
  if (number >= 0) args.push_back(":" + std::to_string(number));
  for (const char *a : {"-displayfd", "3", "-screen", "0"}) args.push_back(a);
  args.push_back(screen);
  for (const char *a : {"-noreset", "-extension", "SECURITY", "-nolisten", "tcp"}) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char *> argv;
  // argv points into the strings of args, so args must live until posix_spawnp returns.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that read() sees EOF if Xvfb exits before writing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *why = "Xvfb could not be started (" + std::string(std::strerror(rc)) + "); install the package xvfb";
    return -1;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a whole line has arrived: "99\n" gives ":99". The loop also ends after 20 s, or at
  // EOF or a read error (n <= 0).
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The 100 ms poll keeps the deadline check frequent; a timeout or poll error just loops again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  // Without a line the server is killed and reaped, so no zombie or stray Xvfb is left behind.
  if (text.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    int status = 0;
    waitChild(pid, &status, 5000);
    *why = "Xvfb did not report a display number within 20 s";
    return -1;
  }
  *display = ":" + text.substr(0, text.find('\n'));
  return pid;
}

// SIGTERM gets 5 s to work before SIGKILL. A hard stop sends SIGKILL both times.
void stopServer(pid_t pid, bool hard) {
  int status = 0;
  kill(pid, hard ? SIGKILL : SIGTERM);
  if (!waitChild(pid, &status, 5000)) {
    kill(pid, SIGKILL);
    waitChild(pid, &status, 5000);
  }
}

// An empty value counts as not being a child.
bool inChild() {
  const char *c = std::getenv("X11TEST_CHILD");
  return c && *c;
}

int runChild(const std::string &filter, const std::vector<std::string> &env, std::string *out) {
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e) vars.push_back(*e);
  // Drops every entry starting with "NAME=", then appends the entry only if it has '='. For
  // example, "DISPLAY=:5" replaces DISPLAY, and "DISPLAY" removes it. X11TEST_CHILD is set before
  // env, so env can override or remove it.
  auto set = [&](const std::string &entry) {
    std::string name = entry.substr(0, entry.find('='));
    std::erase_if(vars, [&](const std::string &v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (entry.find('=') != std::string::npos) vars.push_back(entry);
  };
  set("X11TEST_CHILD=1");
  for (const auto &e : env) set(e);
  std::vector<char *> envp;
  for (auto &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // /proc/self/exe re-runs this very binary. The path is absolute, so posix_spawn needs no PATH
  // search.
  std::string self = "/proc/self/exe", filterArg = "--gtest_filter=" + filter;
  char *argv[] = {self.data(), filterArg.data(), nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error share one pipe, so *out holds them interleaved in the order written.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Unlike startServer, this reads to EOF, i.e. until the child and anything holding its pipe end
  // exit, or for at most 60 s.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  if (out) *out = text;
  int status = 0;
  // The child gets 5 s after the pipe stops being read; if it is still running, it is killed and
  // -1 returned.
  if (!waitChild(pid, &status, 5000)) {
    kill(pid, SIGKILL);
    waitChild(pid, &status, 5000);
    return -1;
  }
  // A signal death is noted in *out, and the return is then -1.
  if (WIFSIGNALED(status) && out) *out += "\n(the child was ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string &displayName() { return g_display; }

int run(const std::vector<std::string> &args, std::string *out) {
  std::vector<char *> argv;
  // posix_spawnp wants char*; the strings are not modified.
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is captured; standard error stays this process's.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  // A child still alive 20 s after the read loop ends is killed, and -1 returned with *out
  // untouched.
  if (!waitChild(pid, &status, 20000)) {
    kill(pid, SIGKILL);
    waitChild(pid, &status, 5000);
    return -1;
  }
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A failed connection aborts the whole test process, since the constructor has no way to report
// it.
Client::Client() : dpy_(XOpenDisplay(g_display.c_str())), gc_(nullptr) {
  if (!dpy_) {
    std::fprintf(stderr, "cannot open %s\n", g_display.c_str());
    std::abort();
  }
  // A GC with default values on the root window; fill() changes only its foreground.
  gc_ = XCreateGC(dpy_, root(), 0, nullptr);
}

Client::~Client() {
  XFreeGC(dpy_, gc_);
  XCloseDisplay(dpy_);
}

void Client::fill(int x, int y, int w, int h, unsigned long rgb) {
  XSetForeground(dpy_, gc_, rgb);
  XFillRectangle(dpy_, root(), gc_, x, y, unsigned(w), unsigned(h));
  // XSync makes the fill reach the server before returning, so other clients reading the screen
  // see it.
  XSync(dpy_, False);
}

std::vector<ListedMonitor> xrandrMonitors() {
  std::string text;
  std::vector<ListedMonitor> list;
  if (run({"xrandr", "--listmonitors"}, &text) != 0) return list;
  std::istringstream lines(text);
  std::string line;
  // " 0: *P 1120/300x1080/300+800+0  screen"
  while (std::getline(lines, line)) {
    ListedMonitor m;
    char name[128] = {};
    int index = 0, mmw = 0, mmh = 0;
    // Lines without all eight fields, such as xrandr's "Monitors:" header, are skipped. From the
    // sample: name "*P", width 1120, height 1080, x 800, y 0; the millimetre sizes and the
    // trailing name are dropped.
    if (std::sscanf(line.c_str(), " %d: %127s %d/%dx%d/%d+%d+%d", &index, name, &m.width, &mmw, &m.height, &mmh, &m.x,
                    &m.y) != 8)
      continue;
    const char *n = name;
    // Strips leading '*' and '+' from the name; any '*' marks the primary. For example, "+*screen"
    // gives name "screen" with primary true.
    for (; *n == '*' || *n == '+'; ++n) m.primary = m.primary || *n == '*';
    m.name = n;
    list.push_back(m);
  }
  return list;
}

void resetMonitors() {
  for (const auto &m : xrandrMonitors())
    if (m.name != "screen") run({"xrandr", "--delmonitor", m.name});
  int w = 0, h = 0;
  screenSize(&w, &h);
  // The framebuffer is set only when the size differs from 1920x1080.
  if (w != kScreenWidth || h != kScreenHeight)
    run({"xrandr", "--fb", std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight)});
}

void screenSize(int *width, int *height) {
  // Opens a fresh connection each call, so the size is the server's current one, not a cached one.
  Client c;
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XGetGeometry(c.dpy(), c.root(), &root, &x, &y, &w, &h, &border, &depth);
  *width = int(w);
  *height = int(h);
}

namespace {

// Xvfb's one output has only the start size as its mode, and `xrandr --fb`
// alone cannot shrink below it (the CRTC would not fit): a mode of the
// suite's size goes on the output first.
bool shrinkToSuiteSize() {
  const std::string w = std::to_string(kScreenWidth), h = std::to_string(kScreenHeight);
  const std::string mode = "suite-" + w + "x" + h;
  // The && chain stops at the first xrandr step that fails, and false is returned. The mode's
  // pixel clock is 0, and every horizontal timing is w and every vertical one h.
  return run({"xrandr", "--newmode", mode, "0", w, "0", "0", "0", h, "0", "0", "0"}) == 0 &&
         run({"xrandr", "--addmode", "screen", mode}) == 0 &&
         run({"xrandr", "--output", "screen", "--mode", mode, "--fb", w + "x" + h}) == 0;
}

}  // namespace

}  // namespace x11test

int main(int argc, char **argv) {
  // gtest removes its own flags from argv first, including the --gtest_filter that runChild
  // passes.
  testing::InitGoogleTest(&argc, argv);
  // A child of a test (runChild): its parent set up what it needs.
  if (x11test::inChild()) {
    // A child reuses its parent's server through the inherited DISPLAY; RUN_ALL_TESTS then honours
    // the filter.
    if (const char *d = std::getenv("DISPLAY")) x11test::g_display = d;
    return RUN_ALL_TESTS();
  }
  std::string why;
  // Started at its largest and shrunk, so that virtual displays have room.
  pid_t xvfb = x11test::startServer(
      std::to_string(x11test::kScreenMaxWidth) + "x" + std::to_string(x11test::kScreenMaxHeight) + "x24", {}, -1,
      &x11test::g_display, &why);
  if (xvfb < 0) {
    std::fprintf(stderr, "test_x11: FAILED: %s\n", why.c_str());
    return 1;
  }
  // Before the first use of the platform layer: its back end is chosen once.
  setenv("DISPLAY", x11test::displayName().c_str(), 1);
  setenv("MACSHIM_BACKEND", "x11", 1);
  int result = 1;
  {
    // The connection lives only in this block, so it is closed before the server is stopped.
    auto c = macplatform::x11::Connection::open(x11test::displayName().c_str(), &why);
    std::string missing;
    if (!c)
      missing = why;
    else {
      // Each missing extension is appended with a leading space, giving messages like "the Xvfb
      // lacks: DAMAGE XTEST".
      if (!c->hasShm) missing += " MIT-SHM";
      if (!c->hasDamage) missing += " DAMAGE";
      if (!c->hasFixes) missing += " XFIXES";
      if (!c->hasRandr) missing += " RANDR>=1.5";
      if (!c->hasXTest) missing += " XTEST";
    }
    std::string xrandr;
    // xrandr is checked only once all extensions are present, and shrinking is attempted only
    // after that.
    if (missing.empty() && x11test::run({"xrandr", "--version"}, &xrandr) != 0)
      missing = " the xrandr program (package x11-xserver-utils)";
    if (missing.empty() && !x11test::shrinkToSuiteSize()) missing = " a screen that xrandr can shrink";
    if (!missing.empty())
      std::fprintf(stderr, "test_x11: FAILED: the Xvfb lacks:%s\n", missing.c_str());
    else
      result = RUN_ALL_TESTS();
  }
  // Stops the server whether or not tests ran; the result is 1 if they did not run.
  x11test::stopServer(xvfb);
  return result;
}
