// A modal alert through CoreFoundation's user-notification alert.
#include "MacShim.h"

#include <CoreFoundation/CoreFoundation.h>

namespace {

CFOptionFlags alertLevelFor(MessageBoxIcon icon) {
  switch (icon) {
    case kMessageBoxIconInformation: return kCFUserNotificationNoteAlertLevel;
    case kMessageBoxIconWarning: return kCFUserNotificationCautionAlertLevel;
    case kMessageBoxIconError: return kCFUserNotificationStopAlertLevel;
    default: return kCFUserNotificationPlainAlertLevel;
  }
}

// One string of the alert: NULL stays NULL; *ok goes false when given text
// cannot be made into a string.
CFStringRef makeString(const char *text, bool *ok) {
  if (!text) return nullptr;
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
  if (!s) *ok = false;
  return s;
}

void releaseString(CFStringRef s) {
  if (s) CFRelease(s);
}

}  // namespace

extern "C" MessageBoxResult NativeDialogsMessageBox(const char *caption, const char *text, MessageBoxIcon icon,
                                                    const char *defaultButtonTitle, const char *alternateButtonTitle,
                                                    const char *otherButtonTitle) {
  // Callers read Default (0) as consent to the first button's action, so
  // every failure answers Cancel.
  if (!caption || !text) return kMessageBoxCancel;
  bool ok = true;
  CFStringRef header = makeString(caption, &ok);
  CFStringRef message = makeString(text, &ok);
  CFStringRef defaultTitle = makeString(defaultButtonTitle, &ok);
  CFStringRef alternateTitle = makeString(alternateButtonTitle, &ok);
  CFStringRef otherTitle = makeString(otherButtonTitle, &ok);

  MessageBoxResult result = kMessageBoxCancel;
  if (ok) {
    CFOptionFlags response = kCFUserNotificationCancelResponse;
    // Time-out 0: the alert waits for the user however long that takes.
    SInt32 error = CFUserNotificationDisplayAlert(0.0, alertLevelFor(icon), nullptr, nullptr, nullptr, header, message,
                                                  defaultTitle, alternateTitle, otherTitle, &response);
    if (error == 0) result = static_cast<MessageBoxResult>(static_cast<uint32_t>(response));
  }

  releaseString(header);
  releaseString(message);
  releaseString(defaultTitle);
  releaseString(alternateTitle);
  releaseString(otherTitle);
  return result;
}
