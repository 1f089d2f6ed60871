// X11 back end: the user-notification alert as a modal dialog window of a
// connection of its own, its text drawn with Xft from fontconfig's fonts.
#pragma once

#include "core/Backend.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace macplatform::x11 {

// The dialog's window class (WM_CLASS instance and class), by which other
// clients can find it.
constexpr char kAlertClassName[] = "macshim-alert";
constexpr char kAlertClass[] = "MacShimAlert";

// Shows `request` on `displayName` and blocks the calling thread until the
// user answers: a button (kCFUserNotificationDefaultResponse, Alternate,
// Other), Return (Default), Escape or the window manager's close (Cancel).
// False, with *response untouched, when the dialog cannot be shown (no
// display, no font, the server went away). One dialog at a time per process:
// a second caller waits for the first to be answered.
bool showAlert(const char *displayName, const AlertRequest &request, uint64_t *response);

// The buttons in the order they stand from right to left (default, then
// alternate, then other), each with its response: a NULL default title
// gives "OK", a NULL alternate or other title gives no button.
struct AlertButton {
  std::string title;
  uint64_t response = 0;
};
std::vector<AlertButton> alertButtons(const AlertRequest &request);

// UTF-8 to code points; a byte that starts no valid sequence becomes U+FFFD.
std::u32string decodeUtf8(const std::string &text);

// Breaks `text` into lines no wider than `width` by `advance` (pixels of
// one code point): at spaces, around CJK characters, at '\n', and inside a
// word that is wider than a line on its own. Spaces at a break are dropped.
std::vector<std::u32string> wrapLines(const std::u32string &text, int width,
                                      const std::function<int(char32_t)> &advance);

}  // namespace macplatform::x11
