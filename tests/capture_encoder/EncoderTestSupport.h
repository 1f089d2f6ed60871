// Helpers of the capture_encoder suite: message texts and counts of what the
// platform keeps alive.
#pragma once

#include <MacPlatform/Control.h>
#include <mach/mach.h>

#include <cstdint>
#include <map>
#include <string>

namespace encoder_test {

inline const char *const kCreateSignature =
    "CGDisplayStreamRef CaptureDisplayStreamCreate(CGDirectDisplayID, int32_t, int32_t, int32_t, FrameType, "
    "FrameSubType, int32_t, int32_t, bool)";
inline const char *const kCallbackSignature =
    "void CaptureDisplayOnCompressedCallback(void *, void *, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef)";
inline const char *const kCheckSignature = "Byte *CheckEncoderOutput(CaptureState *, int32_t *, int64_t *, bool)";

// One line of the library's error format, with the line number left out:
// the caller compares against the printed text with the line removed.
inline std::string ErrorLine(const char *signature, const std::string &message, int32_t status) {
  return std::string(signature) + " [Line #] Error: " + message + " Error <" + std::to_string(status) + ", " +
         mach_error_string(status) + ">\n";
}

// The printed text with every "[Line <digits>]" made "[Line #]".
inline std::string WithoutLineNumbers(const std::string &text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find("[Line ", pos);
    if (at == std::string::npos) break;
    size_t digits = at + 6;
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.append(text, pos, digits - pos);
    if (end > digits && end < text.size() && text[end] == ']') {
      out += "#";
      pos = end;
    } else {
      pos = digits;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Live objects of every counted type, semaphores and queues included.
inline std::map<std::string, size_t> LiveCounts() {
  auto counts = macplatform::control::liveObjectCounts();
  counts["(semaphores)"] = macplatform::control::liveSemaphores();
  counts["(queues)"] = macplatform::control::liveQueues();
  for (auto it = counts.begin(); it != counts.end();) it = it->second == 0 ? counts.erase(it) : std::next(it);
  return counts;
}

}  // namespace encoder_test
