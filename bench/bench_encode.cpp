// The platform encoder as the capture library sets it up (default preset,
// options and threads), on the screen-like frames that bench/peers gives the
// peers: 1920 x 1080 at 50 fps, 4 Mbit/s. Per frame: the process's CPU from
// the submission to the output callback (conversion and encode), and the
// submit-to-callback latency.
#include "BenchSupport.h"
#include "ScreenContent.h"

#include <MacPlatform/Control.h>
#include <VideoToolbox/VideoToolbox.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;

// Each output callback stamps its arrival time, adds the sample's byte count (0 when the sample is
// null) and bumps `done` under the mutex, then wakes the waiting benchmark thread.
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

void BM_EncodeContent1080p(benchmark::State &state) {
  namespace control = macplatform::control;
  const auto content = bench::Content(state.range(0));
  control::reset();
  Waiter waiter;
  VTCompressionSessionRef s = nullptr;
  // The session hands `&waiter` back to `Waiter::callback` as its first argument, so `waiter` must
  // outlive the session; it is released only after `VTCompressionSessionCompleteFrames` below.
  if (VTCompressionSessionCreate(nullptr, kW, kH, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, &Waiter::callback,
                                 &waiter, &s) != 0) {
    state.SkipWithError("session");
    return;
  }
  bench::configureSession(s);

  IOSurfaceRef surface = control::createSurface(kW, kH);
  auto *px = static_cast<uint8_t *>(IOSurfaceGetBaseAddress(surface));
  const size_t stride = IOSurfaceGetBytesPerRow(surface);
  const bench::ScreenContent screen(kW, kH, content);
  std::vector<double> latencies;
  uint64_t frame = 0;
  double cpu = 0;
  for (auto _ : state) {
    // The same surface is redrawn for every frame, so frame `frame` of the content overwrites the
    // previous picture before submission.
    screen.draw(px, stride, int(frame));
    CVPixelBufferRef pb = nullptr;
    CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pb);
    const double c0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    // Presentation time is frame/50 s, e.g. frame 100 is at 2 s, matching the 50 fps the session
    // expects.
    VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(int64_t(frame), 50), kCMTimeInvalid, nullptr, nullptr, nullptr);
    CFRelease(pb);
    std::unique_lock<std::mutex> lock(waiter.m);
    // Frame n waits until n + 1 callbacks have arrived, so only one frame is in flight, and the
    // latency runs from submission to that callback's stamp.
    waiter.cv.wait(lock, [&] { return waiter.done > frame; });
    latencies.push_back(std::chrono::duration<double, std::milli>(waiter.at - t0).count());
    lock.unlock();
    // Process-wide CPU, so the encoder's own threads count as well as the blocked wait.
    cpu += cpuSeconds() - c0;
    ++frame;
  }
  // Drains any pending output before reading the session's statistics and releasing it.
  VTCompressionSessionCompleteFrames(s, kCMTimeInvalid);
  const control::SessionInfo info = control::sessionInfo(s);
  state.counters["median_latency_ms"] = bench::quantile(latencies, 0.5);
  state.counters["cpu_ms_per_frame"] = frame ? cpu * 1000 / double(frame) : 0;
  // E.g. 200 frames totalling 1,000,000 bytes give 8,000,000 × 50 / 200 / 1000 = 2000 kbit/s.
  state.counters["kbit_per_s_at_50fps"] = frame ? double(waiter.bytes) * 8 * 50 / double(frame) / 1000 : 0;
  state.counters["encoder_threads"] = info.encoderThreads;
  state.counters["dropped"] = double(info.framesDropped);
  state.SetLabel(std::string(bench::contentName(content)) + ", " + control::defaultEncoderPreset() + " " +
                 control::defaultEncoderOptions());
  CFRelease(surface);
  CFRelease(s);
  control::reset();
}
// The same frame count as bench/peers' difference (200).
BENCHMARK(BM_EncodeContent1080p)->DenseRange(0, 2)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
