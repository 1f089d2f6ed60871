// Conversion + encode of the simulated desktop at 1920 x 1080, 4 Mbit/s:
// submit-to-callback latency (median) and CPU per frame, by encoder threads
// and x264 preset. The baseline is the default preset with one thread.
#include <MacPlatform/Control.h>
#include <VideoToolbox/VideoToolbox.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;
const char *const kPresets[] = {"", "superfast", "veryfast", "ultrafast"};

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  uint64_t done = 0;
  std::chrono::steady_clock::time_point at;
  size_t bytes = 0;
  static void callback(void *self, void *, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef sample) {
    auto *w = static_cast<Waiter *>(self);
    const auto now = std::chrono::steady_clock::now();
    const size_t n = sample ? CMBlockBufferGetDataLength(CMSampleBufferGetDataBuffer(sample)) : 0;
    std::lock_guard<std::mutex> lock(w->m);
    w->at = now;
    w->bytes += n;
    ++w->done;
    w->cv.notify_all();
  }
};

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_EncodeDesktop1080p(benchmark::State &state) {
  namespace control = macplatform::control;
  control::reset();
  control::setEncoderThreads(int(state.range(0)));
  control::setEncoderPreset(kPresets[state.range(1)]);
  Waiter waiter;
  VTCompressionSessionRef s = nullptr;
  if (VTCompressionSessionCreate(nullptr, kW, kH, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, &Waiter::callback,
                                 &waiter, &s) != 0) {
    state.SkipWithError("session");
    return;
  }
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

  IOSurfaceRef surface = control::createSurface(kW, kH);
  auto *px = static_cast<uint8_t *>(IOSurfaceGetBaseAddress(surface));
  const size_t stride = IOSurfaceGetBytesPerRow(surface);
  std::vector<uint32_t> desktop(size_t(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) desktop[size_t(y) * kW + size_t(x)] = control::desktopPixel(kW, kH, uint32_t(x), uint32_t(y));

  const char *dumpPath = std::getenv("MACSHIM_DUMP_FRAMES");
  FILE *dump = dumpPath && state.range(0) == 1 && state.range(1) == 0 ? std::fopen(dumpPath, "wb") : nullptr;
  std::vector<double> latencies;
  uint64_t frame = 0;
  double cpu = 0;
  for (auto _ : state) {
    // The changing part: a moving block over the desktop.
    for (int y = 0; y < kH; ++y) memcpy(px + size_t(y) * stride, &desktop[size_t(y) * kW], size_t(kW) * 4);
    const int bx = int(frame * 16 % (kW - 128));
    for (int y = kH - 200; y < kH - 100; ++y)
      for (int x = bx; x < bx + 128; ++x) memcpy(px + size_t(y) * stride + size_t(x) * 4, "\x28\xa0\xe6\xff", 4);
    // bench/peers encodes the same frames with ffmpeg: MACSHIM_DUMP_FRAMES=<file>.
    if (dump) fwrite(px, 1, stride * kH, dump);
    CVPixelBufferRef pb = nullptr;
    CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pb);
    const double c0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(int64_t(frame), 50), kCMTimeInvalid, nullptr, nullptr, nullptr);
    CFRelease(pb);
    std::unique_lock<std::mutex> lock(waiter.m);
    waiter.cv.wait(lock, [&] { return waiter.done > frame; });
    latencies.push_back(std::chrono::duration<double, std::milli>(waiter.at - t0).count());
    lock.unlock();
    cpu += cpuSeconds() - c0;
    ++frame;
  }
  VTCompressionSessionCompleteFrames(s, kCMTimeInvalid);
  if (dump) std::fclose(dump);
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_latency_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["cpu_ms_per_frame"] = frame ? cpu * 1000 / double(frame) : 0;
  state.counters["kbit_per_s_at_50fps"] = frame ? double(waiter.bytes) * 8 * 50 / double(frame) / 1000 : 0;
  state.SetLabel(std::string(state.range(1) ? kPresets[state.range(1)] : control::defaultEncoderPreset()) + " threads " +
                 std::to_string(state.range(0)));
  CFRelease(surface);
  CFRelease(s);
  control::reset();
}
BENCHMARK(BM_EncodeDesktop1080p)
    ->ArgsProduct({{1, 2}, {0}})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond);

}  // namespace
