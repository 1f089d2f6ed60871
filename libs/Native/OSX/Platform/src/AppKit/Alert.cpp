// The user-notification alert, answered by the control API's responder, or
// where none is set by the user through the back end's dialog (x11).
#include "CoreFoundation/CFTypes.h"
#include "core/Backend.h"
#include "core/Faults.h"

#include <MacPlatform/control/System.h>

#include <cmath>
#include <mutex>
#include <optional>

namespace macplatform {
namespace {

// Guards the responder and the record; a leaf lock, never held while the
// responder runs.
std::mutex g_lock;
// Empty means the back end's dialog answers. Reset empties it again, and so do the record and the
// count below.
control::AlertResponder g_responder;
// Both this and g_count are written before any responder or dialog runs. An alert that nothing
// answers is still recorded and counted.
std::optional<control::AlertShown> g_last;
uint64_t g_count = 0;

[[maybe_unused]] const bool g_registered = [] {
  registerResetHook([] {
    std::lock_guard<std::mutex> lock(g_lock);
    g_responder = nullptr;
    g_last.reset();
    g_count = 0;
  });
  return true;
}();

// A given string must be a CF string; *ok goes false for anything else.
std::optional<std::string> textOf(CFStringRef string, bool *ok) {
  if (!string) return std::nullopt;
  String *s = String::from(string);
  if (!s) {
    *ok = false;
    return std::nullopt;
  }
  return s->text();
}

}  // namespace

namespace control {

void setAlertResponder(AlertResponder responder) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_responder = std::move(responder);
}

std::optional<AlertShown> lastAlert() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_last;
}

uint64_t alertCount() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_count;
}

}  // namespace control
}  // namespace macplatform

extern "C" SInt32 CFUserNotificationDisplayAlert(CFTimeInterval timeout, CFOptionFlags flags, CFURLRef iconURL,
                                                 CFURLRef soundURL, CFURLRef localizationURL, CFStringRef alertHeader,
                                                 CFStringRef alertMessage, CFStringRef defaultButtonTitle,
                                                 CFStringRef alternateButtonTitle, CFStringRef otherButtonTitle,
                                                 CFOptionFlags *responseFlags) {
  using namespace macplatform;
  int32_t status = 0;
  // A status of 0 from injection would read as success, so it is turned into -1.
  if (injectedFailure("CFUserNotificationDisplayAlert", &status)) return status ? status : -1;
  // NaN, infinite or negative timeouts are refused before anything is recorded, so they never show
  // up in lastAlert() or alertCount().
  if (!std::isfinite(timeout) || timeout < 0) return -1;

  control::AlertShown shown;
  bool ok = true;
  shown.timeout = timeout;
  shown.flags = flags;
  shown.iconURL = iconURL != nullptr;
  shown.soundURL = soundURL != nullptr;
  shown.localizationURL = localizationURL != nullptr;
  shown.header = textOf(alertHeader, &ok);
  shown.message = textOf(alertMessage, &ok);
  shown.defaultButton = textOf(defaultButtonTitle, &ok);
  shown.alternateButton = textOf(alternateButtonTitle, &ok);
  shown.otherButton = textOf(otherButtonTitle, &ok);
  // One title that is not a string refuses the whole alert, and nothing is recorded.
  if (!ok) return -1;

  control::AlertResponder responder;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_last = shown;
    ++g_count;
    // The responder is copied under the lock and called after the lock is released, because it may
    // block or call back into the control API. A setAlertResponder made during the alert does not
    // affect this alert.
    responder = g_responder;
  }
  if (!responder) {
    const Backend &be = backend();
    // With no dialog, as on sim, the alert reports -1, though it is already recorded.
    if (!be.showAlert) return -1;
    AlertRequest request;
    // Only the low two bits are kept. For example, flags 0x21 give level 1.
    request.level = flags & 3;  // the level's bits of the option flags
    request.header = shown.header.value_or("");
    request.message = shown.message.value_or("");
    request.defaultButton = shown.defaultButton;
    request.alternateButton = shown.alternateButton;
    request.otherButton = shown.otherButton;
    // A dialog that succeeds without writing a response reports Cancel.
    uint64_t response = kCFUserNotificationCancelResponse;
    if (!be.showAlert(request, &response)) return -1;
    if (responseFlags) *responseFlags = CFOptionFlags(response);
    return 0;
  }
  control::AlertAnswer answer = responder(shown);
  // A responder error is returned as it is, and *responseFlags is left unwritten.
  if (answer.error != 0) return answer.error;
  if (responseFlags) *responseFlags = answer.response;
  return 0;
}
