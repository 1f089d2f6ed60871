// The simulated display stream at 1920 x 1080 with the animated desktop:
// the cost of each delivered frame, the whole capture pipeline at 50 frames
// per second (the CPU it needs, in cores). What a stopped stream costs is
// measured in processes of their own (macshim_probe idle).
#include "BenchSupport.h"
#include "NativeCaptureInternal.h"

#include <MacPlatform/Control.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace control = macplatform::control;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBGRA = 0x42475241;

// A platform stream of the main display whose handler only counts.
struct CountingStream {
  std::atomic<uint64_t> complete{0};
  dispatch_queue_t queue = nullptr;
  CGDisplayStreamRef stream = nullptr;
  explicit CountingStream(bool showCursor) {
    queue = dispatch_queue_create("bench.stream", DISPATCH_QUEUE_CONCURRENT);
    CFDictionaryRef properties = CaptureMakeStreamProperties(showCursor);
    stream = CGDisplayStreamCreateWithDispatchQueue(
        CGMainDisplayID(), bench::kWidth, bench::kHeight, kBGRA, properties, queue,
        [this](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {
          if (status == kCGDisplayStreamFrameStatusFrameComplete) complete.fetch_add(1);
        });
    if (properties != nullptr) CFRelease(properties);
  }
  ~CountingStream() {
    if (stream != nullptr) {
      CGDisplayStreamStop(stream);
      control::waitForStream(stream);
      CFRelease(stream);
    }
    if (queue != nullptr) dispatch_release(queue);
    control::waitForQueues();
  }
  CountingStream(const CountingStream &) = delete;
  CountingStream &operator=(const CountingStream &) = delete;
};

// One frame at a time by hand: the animation step, the drawing into a pool
// surface and the invocation. Arg 0: the animated desktop, no cursor; 1:
// the same with the cursor; 2: the whole display changes every frame (the
// painting of the display is not counted, the stream's redraw is).
void BM_SimStreamFrame1080p(benchmark::State &state) {
  const int mode = int(state.range(0));
  control::reset();
  control::setFrameMode(control::FrameMode::Manual);
  control::setAnimation(true);
  {
    CountingStream s(mode == 1);
    if (s.stream == nullptr || CGDisplayStreamStart(s.stream) != kCGErrorSuccess) {
      state.SkipWithError("stream failed");
      return;
    }
    // The pool's first drawings are whole frames into fresh surfaces.
    for (int i = 0; i < 5; ++i) {
      control::stepFrames();
      control::waitForStream(s.stream);
    }
    double cpu = 0;
    uint32_t frame = 0;
    for (auto _ : state) {
      if (mode == 2) {
        control::fillRect(CGMainDisplayID(), 0, 0, bench::kWidth, bench::kHeight,
                          ++frame & 1 ? control::bgra(40, 90, 160) : control::bgra(200, 120, 30));
      }
      const double c0 = bench::processCpuSeconds();
      control::stepFrames();
      control::waitForStream(s.stream);
      cpu += bench::processCpuSeconds() - c0;
    }
    control::StreamInfo info{};
    control::streamInfo(s.stream, &info);
    state.counters["cpu_ms_per_frame"] = cpu * 1e3 / double(state.iterations());
    state.counters["delivered"] = double(info.delivered - 5);
    state.counters["dropped"] = double(info.dropped);
    state.SetLabel(mode == 0 ? "animated desktop" : mode == 1 ? "animated desktop, cursor" : "whole display changes");
  }
  control::reset();
}
BENCHMARK(BM_SimStreamFrame1080p)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole pipeline as a caller runs it: the main display refreshing at
// 50 Hz and a capture loop ticking 50 times per second for 3 s, raw (0) or
// encoded (1). cores_at_50fps is the process's CPU over the run divided by
// its wall time; below 2 means the goal of 50 fps on 2 cores holds on this
// machine (the stream, the handler, the copy or the encode together).
void BM_Pipeline50fps(benchmark::State &state) {
  const bool encoded = state.range(0) != 0;
  const FrameType type = encoded ? kFrameTypeEncoded : kFrameTypeRaw;
  control::reset();
  control::setFrameMode(control::FrameMode::RealTime);
  control::setAnimation(true);
  control::setRefreshRate(CGMainDisplayID(), 50);
  if (CaptureDisplayStreamCreate(CGMainDisplayID(), 0, bench::kWidth, bench::kHeight, type, kFrameSubTypeH264, 50, 0,
                                 true) == nullptr) {
    state.SkipWithError("stream create failed");
    control::reset();
    return;
  }
  int32_t length = 0, mx = 0, my = 0;
  int64_t pts = 0;
  bool processed = false;
  // Start-up (stream start, first frame, the first key frame) is not timed.
  for (int i = 0; i < 5; ++i) {
    Byte *b = CaptureDisplayStreamGetFrame(0, type, &length, &pts, &mx, &my, &processed, i == 0);
    if (b != nullptr) CaptureDisplayStreamUnlockFrame(0, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int ticks = 150;
  uint64_t outputs = 0, taken = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = bench::processCpuSeconds();
    const auto t0 = Clock::now();
    auto next = t0;
    for (int i = 0; i < ticks; ++i) {
      Byte *b = CaptureDisplayStreamGetFrame(0, type, &length, &pts, &mx, &my, &processed, false);
      if (processed) ++taken;
      if (b != nullptr) {
        ++outputs;
        CaptureDisplayStreamUnlockFrame(0, b);
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    wall += bench::secondsSince(t0);
    cpu += bench::processCpuSeconds() - c0;
  }
  CaptureState *s = nullptr;
  control::StreamInfo info{};
  if (CaptureFindState(0, &s) == CaptureLookup::Found) control::streamInfo(s->stream, &info);
  const double frames = double(ticks) * double(state.iterations());
  state.counters["cores_at_50fps"] = cpu / wall;
  state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
  state.counters["ticks_taken_in"] = double(taken) / frames;
  state.counters["ticks_with_output"] = double(outputs) / frames;
  state.counters["stream_dropped"] = double(info.dropped);
  state.SetLabel(encoded ? std::string("encoded, ") + control::defaultEncoderPreset() : "raw");
  CaptureDisplayStreamDestroy(0);
  control::reset();
}
BENCHMARK(BM_Pipeline50fps)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
