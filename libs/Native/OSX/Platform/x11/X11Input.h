// X11 back end: input injected through XTest.
#pragma once

#include "x11/X11Connection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace macplatform::x11 {

// Pixel wheel deltas to whole wheel clicks. The remainder carries over to
// the next delta, so that a run of small deltas still scrolls.
class WheelAccumulator {
 public:
  // Pixels per wheel click: a line of text, as a notch of a Mac wheel gives.
  static constexpr int32_t kPixelsPerClick = 10;
  // At most this many clicks per delta; a larger delta is cut, not queued,
  // so one absurd value cannot flood the server.
  static constexpr int32_t kMaxClicks = 100;
  // Signed clicks for `pixels` more (positive: up or left, as on macOS).
  int32_t add(int32_t pixels);

 private:
  int64_t remainder_ = 0;
};

// Posts pointer, button, wheel and key input. Thread-safe: calls are
// serialised, and each returns once the server has processed its requests,
// so the events of one thread reach the server in call order.
//
// A key is pressed on a key code that carries its keysym on the first level,
// so no modifier (NumLock included) changes what it types; a keysym that no
// key code has there is bound to a spare key code alone. The destructor
// releases every key and button still held down and gives the spare key
// codes back.
class Injector {
 public:
  // NULL (with *why set) when XTEST is missing or the display cannot be
  // opened. `onLost` as for Connection::onLost.
  static std::unique_ptr<Injector> open(const char *displayName, std::string *why, std::function<void()> onLost = {});
  ~Injector();
  bool broken() const { return c_->broken(); }

  // Root coordinates.
  bool moveTo(int32_t rootX, int32_t rootY);
  // 0 left, 1 right, 2 middle; other buttons are refused.
  bool button(int32_t button, bool down);
  // axis 0 vertical, 1 horizontal; pixels as macOS counts them (positive
  // vertical scrolls up, positive horizontal scrolls left).
  bool wheel(int32_t axis, int32_t pixels);
  // False for a key code without keysym or a keysym the server cannot type.
  bool key(uint16_t macKeyCode, bool down);

 private:
  explicit Injector(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
  KeyCode keycodeFor(KeySym sym);
  bool clickButton(unsigned xButton, int32_t times);

  std::mutex m_;  // guards every member below and the connection
  std::unique_ptr<Connection> c_;
  WheelAccumulator vertical_, horizontal_;
  // Keysyms bound by us to spare key codes, kept until the injector goes
  // or the code is needed for another keysym.
  std::map<KeySym, KeyCode> bound_;
  std::vector<KeyCode> spares_;          // the codes of bound_, least recently bound first
  std::map<uint16_t, KeyCode> pressed_;  // mac key code -> X key code held down
  std::set<unsigned> buttons_;           // X buttons held down
};

}  // namespace macplatform::x11
