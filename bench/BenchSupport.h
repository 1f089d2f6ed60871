// Small helpers shared by the capture and stream benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

#include <VideoToolbox/VideoToolbox.h>

namespace bench {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * 4 * kHeight;  // 8,294,400

// CPU time of the whole process (every thread), in seconds.
inline double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The value at fraction q (0..1) of the sorted samples; 0 when empty.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// The capture library's session settings at 1080p: Main, real time, no
// reordering, BT.709, 50 fps, 4 Mbit/s, a key frame every 100; then prepared.
inline void configureSession(VTCompressionSessionRef s) {
  int32_t fps = 50, rate = 4000000, keyInt = 100;
  struct {
    CFStringRef key;
    CFTypeRef value;
  } props[] = {{kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_Main_AutoLevel},
               {kVTCompressionPropertyKey_RealTime, kCFBooleanTrue},
               {kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse},
               {kVTCompressionPropertyKey_YCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2},
               {kVTCompressionPropertyKey_ExpectedFrameRate, CFNumberCreate(nullptr, kCFNumberSInt32Type, &fps)},
               {kVTCompressionPropertyKey_AverageBitRate, CFNumberCreate(nullptr, kCFNumberSInt32Type, &rate)},
               {kVTCompressionPropertyKey_MaxKeyFrameInterval, CFNumberCreate(nullptr, kCFNumberSInt32Type, &keyInt)}};
  for (auto &p : props) {
    VTSessionSetProperty(s, p.key, p.value);
    if (CFGetTypeID(p.value) == CFNumberGetTypeID()) CFRelease(p.value);
  }
  VTCompressionSessionPrepareToEncodeFrames(s);
}

}  // namespace bench
