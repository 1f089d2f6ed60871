#include "x11/X11Input.h"

#include "x11/X11Keymap.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>

namespace macplatform::x11 {

int32_t WheelAccumulator::add(int32_t pixels) {
  remainder_ += pixels;
  int64_t clicks = remainder_ / kPixelsPerClick;
  remainder_ -= clicks * kPixelsPerClick;
  return int32_t(std::clamp<int64_t>(clicks, -kMaxClicks, kMaxClicks));
}

std::unique_ptr<Injector> Injector::open(const char *displayName, std::string *why, std::function<void()> onLost) {
  auto c = Connection::open(displayName, why);
  if (!c) return nullptr;
  c->onLost(std::move(onLost));
  if (!c->hasXTest) {
    if (why) *why = "the X server has no XTEST extension";
    return nullptr;
  }
  // Keeps injected input flowing while another client grabs the server.
  XTestGrabControl(c->display(), True);
  return std::unique_ptr<Injector>(new Injector(std::move(c)));
}

Injector::~Injector() {
  std::lock_guard<std::mutex> lock(m_);
  if (c_->broken()) return;
  ErrorTrap trap(c_->display());
  for (auto &[mac, code] : pressed_) XTestFakeKeyEvent(c_->display(), code, False, CurrentTime);
  for (unsigned b : buttons_) XTestFakeButtonEvent(c_->display(), b, False, CurrentTime);
  // Give the spare key codes back, those that still carry what we bound:
  // another client may have given one back and bound it anew since.
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(c_->display(), &minCode, &maxCode);
  KeySym *map = XGetKeyboardMapping(c_->display(), KeyCode(minCode), maxCode - minCode + 1, &perCode);
  if (!map) return;
  for (auto &[sym, code] : bound_) {
    if (code < minCode || code > maxCode || perCode < 1 || map[(code - minCode) * perCode] != sym) continue;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(c_->display(), code, 1, &none, 1);
  }
  XFree(map);
}

bool Injector::moveTo(int32_t rootX, int32_t rootY) {
  std::lock_guard<std::mutex> lock(m_);
  if (c_->broken()) return false;
  ErrorTrap trap(c_->display());
  // Coordinates travel as 16-bit values.
  XTestFakeMotionEvent(c_->display(), -1, std::clamp(rootX, -32768, 32767), std::clamp(rootY, -32768, 32767),
                       CurrentTime);
  return trap.sync() == 0;
}

bool Injector::button(int32_t button, bool down) {
  static constexpr unsigned kButtons[] = {Button1, Button3, Button2};  // left, right, middle
  if (button < 0 || button > 2) return false;
  std::lock_guard<std::mutex> lock(m_);
  if (c_->broken()) return false;
  ErrorTrap trap(c_->display());
  XTestFakeButtonEvent(c_->display(), kButtons[button], down, CurrentTime);
  if (down)
    buttons_.insert(kButtons[button]);
  else
    buttons_.erase(kButtons[button]);
  return trap.sync() == 0;
}

bool Injector::clickButton(unsigned xButton, int32_t times) {
  ErrorTrap trap(c_->display());
  for (int32_t i = 0; i < times; ++i) {
    XTestFakeButtonEvent(c_->display(), xButton, True, CurrentTime);
    XTestFakeButtonEvent(c_->display(), xButton, False, CurrentTime);
  }
  return trap.sync() == 0;
}

bool Injector::wheel(int32_t axis, int32_t pixels) {
  if (axis != 0 && axis != 1) return false;
  std::lock_guard<std::mutex> lock(m_);
  if (c_->broken()) return false;
  int32_t clicks = (axis == 0 ? vertical_ : horizontal_).add(pixels);
  if (clicks == 0) return true;
  // Buttons 4/5 scroll up/down, 6/7 left/right.
  unsigned xButton = axis == 0 ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 6 : 7);
  return clickButton(xButton, std::abs(clicks));
}

KeyCode Injector::keycodeFor(KeySym sym) {
  Display *d = c_->display();
  // The server's map, not Xlib's copy of it: other clients (other injectors
  // among them) bind and give back spare key codes, and this connection
  // reads no MappingNotify that would bring its copy up to date.
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym *map = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
  if (!map || perCode < 1) {
    if (map) XFree(map);
    return 0;
  }
  auto at = [&](int code, int k) { return map[(code - minCode) * perCode + k]; };
  // Only the first level types its keysym without a modifier; a keysym on
  // another level (KP_1 beside KP_End, underscore beside minus) would need
  // Shift or NumLock, whose state is the user's.
  KeyCode found = 0, spare = 0;
  for (int code = minCode; code <= maxCode && !found; ++code)
    if (at(code, 0) == sym) found = KeyCode(code);
  // Else bind the keysym to a key code that types nothing, as xdotool does.
  for (int code = maxCode; code >= minCode && !found && !spare; --code) {
    bool empty = true;
    for (int k = 0; k < perCode; ++k) empty = empty && at(code, k) == NoSymbol;
    if (empty) spare = KeyCode(code);
  }
  XFree(map);
  if (found) return found;
  if (!spare) {
    // None left: take back the code bound longest ago that is not held down.
    for (KeyCode code : spares_) {
      bool held = std::any_of(pressed_.begin(), pressed_.end(), [&](const auto &p) { return p.second == code; });
      if (!held) {
        spare = code;
        break;
      }
    }
    if (!spare) return 0;
  }
  ErrorTrap trap(d);
  XChangeKeyboardMapping(d, spare, 1, &sym, 1);
  if (trap.sync()) return 0;
  std::erase_if(bound_, [&](const auto &b) { return b.second == spare; });
  std::erase(spares_, spare);
  bound_[sym] = spare;
  spares_.push_back(spare);
  return spare;
}

bool Injector::key(uint16_t macKeyCode, bool down) {
  KeySym sym = keysymForMacKey(macKeyCode);
  if (sym == NoSymbol) return false;
  std::lock_guard<std::mutex> lock(m_);
  if (c_->broken()) return false;
  KeyCode code = 0;
  auto held = pressed_.find(macKeyCode);
  if (held != pressed_.end()) {
    // A release goes to the key code of its press, even if the mapping moved.
    code = held->second;
    if (!down) pressed_.erase(held);
  } else {
    code = keycodeFor(sym);
    if (!code) return false;
    if (down) pressed_[macKeyCode] = code;
  }
  ErrorTrap trap(c_->display());
  XTestFakeKeyEvent(c_->display(), code, down, CurrentTime);
  return trap.sync() == 0;
}

}  // namespace macplatform::x11
