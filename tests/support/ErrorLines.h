// The library's messages as the tests compare them: its error line with the
// line number masked, and the signatures that start its lines.
#pragma once

#include <gtest/gtest.h>
#include <mach/mach.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

namespace capture_test {

// Runs `body` with standard output captured and returns what it printed.
inline std::string printedBy(const std::function<void()> &body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The library's error line for `signature`, `message` and `status`, with
// the line number left as a pattern.
inline std::string errorLinePattern(const std::string &signature, const std::string &message, int status) {
  return signature + " [Line <n>] Error: " + message + " Error <" + std::to_string(status) + ", " +
         mach_error_string(status) + ">\n";
}

// Replaces the digits after "[Line " with <n>, so that output can be
// compared with errorLinePattern.
inline std::string maskLines(std::string text) {
  const std::string tag = "[Line ";
  for (size_t pos = text.find(tag); pos != std::string::npos; pos = text.find(tag, pos + 1)) {
    size_t start = pos + tag.size(), end = start;
    while (end < text.size() && isdigit((unsigned char)text[end])) ++end;
    if (end > start) text.replace(start, end - start, "<n>");
  }
  return text;
}

inline const char *kCreateSig =
    "CGDisplayStreamRef CaptureDisplayStreamCreate(CGDirectDisplayID, int32_t, int32_t, int32_t, FrameType, "
    "FrameSubType, int32_t, int32_t, bool)";
inline const char *kUpdateSig =
    "void CaptureDisplayStreamUpdate(int32_t, CGDisplayStreamFrameStatus, uint64_t, IOSurfaceRef, "
    "CGDisplayStreamUpdateRef)";
inline const char *kReleaseSig = "void CaptureDisplayStateReleaseCallBack(CFAllocatorRef, const void *)";
inline const char *kGetFrameSig =
    "Byte *CaptureDisplayStreamGetFrame(int32_t, FrameType, int32_t *, int64_t *, int32_t *, int32_t *, bool *, "
    "bool)";
inline const char *kUnlockSig = "int CaptureDisplayStreamUnlockFrame(int32_t, Byte *)";
inline const char *kSetParamsSig = "int CaptureDisplayStreamSetParameters(int32_t, int32_t, bool)";
inline const char *kCallbackSig =
    "void CaptureDisplayOnCompressedCallback(void *, void *, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef)";
inline const char *kCheckSig = "Byte *CheckEncoderOutput(CaptureState *, int32_t *, int64_t *, bool)";

}  // namespace capture_test
