// X11 back end: macOS virtual key codes (positions on the ANSI keyboard)
// to X keysyms.
#pragma once

#include <X11/X.h>

#include <cstddef>
#include <cstdint>

namespace macplatform::x11 {

struct KeyMapping {
  uint16_t macKeyCode;
  KeySym keysym;
};

// The keysym for a macOS virtual key code; NoSymbol for codes that have no
// X counterpart (the Fn key) or that name no key.
KeySym keysymForMacKey(uint16_t macKeyCode);

// The whole table, sorted by key code.
const KeyMapping *macKeyTable(size_t *count);

}  // namespace macplatform::x11
