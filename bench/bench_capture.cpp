// The capture tick at 1920 x 1080 on the simulated back end: the raw
// GetFrame + UnlockFrame pair against a plain memcpy of the same bytes
// (measured interleaved, in the same run), the frame handler per
// invocation, and the encoded tick with its CPU per frame and output
// latency. Heap allocations per call are reported as counters.
#include "AllocCount.h"
#include "BenchSupport.h"
#include "NativeCaptureInternal.h"

#include <MacPlatform/Control.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace control = macplatform::control;
using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A capture stream of the main display at 1920 x 1080, handle 0; destroyed
// with the fixture. The world is reset before and after.
struct CaptureStream {
  CaptureState *state = nullptr;
  explicit CaptureStream(FrameType type) {
    control::reset();
    if (CaptureDisplayStreamCreate(CGMainDisplayID(), 0, bench::kWidth, bench::kHeight, type, kFrameSubTypeH264, 50, 0,
                                   false) == nullptr) {
      return;
    }
    if (CaptureFindState(0, &state) != CaptureLookup::Found) state = nullptr;
  }
  ~CaptureStream() {
    CaptureDisplayStreamDestroy(0);
    control::reset();
  }
  CaptureStream(const CaptureStream &) = delete;
  CaptureStream &operator=(const CaptureStream &) = delete;
};

// Arg 0: the stream is running but delivers nothing during the measurement
// (manual frame mode), so the pair and the memcpy see the same machine.
// Arg 1: the stream keeps delivering the animated desktop at 60 Hz.
// Arg 2: every pixel of the display changes before each read (outside the
// timing), so the read copies the whole frame: the like-with-like case for
// the memcpy, since reads copy only what changed since the previous one.
void BM_RawGetFrameVsMemcpy(benchmark::State &state) {
  const bool live = state.range(0) == 1;
  const bool wholeFrame = state.range(0) == 2;
  CaptureStream stream(kFrameTypeRaw);
  if (stream.state == nullptr) {
    state.SkipWithError("stream create failed");
    return;
  }
  // The first call starts the stream and waits for its first frame; later
  // calls are well within the 10 s that keep it running.
  control::setFrameMode(control::FrameMode::RealTime);
  int32_t length = 0, mx = 0, my = 0;
  int64_t pts = 0;
  bool processed = false;
  Byte *first = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
  if (first == nullptr || size_t(length) != bench::kFrameBytes) {
    state.SkipWithError("no first frame");
    return;
  }
  CaptureDisplayStreamUnlockFrame(0, first);
  if (!live) {
    control::setFrameMode(control::FrameMode::Manual);
    control::waitForAllStreams();
  }

  std::vector<uint8_t> src(bench::kFrameBytes), dst(bench::kFrameBytes);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 131u >> 3);
  std::memcpy(dst.data(), src.data(), src.size());

  std::vector<double> pairUs, copyUs, ratios;
  uint64_t threadAllocs = 0, processAllocs = 0, failures = 0;
  uint32_t colour = 0xFF000000u;
  for (auto _ : state) {
    if (wholeFrame) {
      colour += 0x00010203u;
      control::fillRect(CGMainDisplayID(), 0, 0, int32_t(bench::kWidth), int32_t(bench::kHeight), colour | 0xFF000000u);
      control::stepFrames();
      control::waitForAllStreams();
    }
    const uint64_t a0 = bench::threadAllocations(), p0 = bench::processAllocations();
    const auto t0 = Clock::now();
    Byte *frame = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
    const int unlocked = CaptureDisplayStreamUnlockFrame(0, frame);
    const auto t1 = Clock::now();
    threadAllocs += bench::threadAllocations() - a0;
    processAllocs += bench::processAllocations() - p0;
    if (frame == nullptr || unlocked != 0 || size_t(length) != bench::kFrameBytes) ++failures;
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    pairUs.push_back(micros(t0, t1));
    copyUs.push_back(micros(t1, t2));
    ratios.push_back(pairUs.back() / copyUs.back());
    state.SetIterationTime(pairUs.back() * 1e-6);
  }
  if (failures != 0) state.SkipWithError("a GetFrame failed");
  const double n = double(state.iterations());
  state.counters["pair_us_median"] = bench::quantile(pairUs, 0.5);
  state.counters["memcpy_us_median"] = bench::quantile(copyUs, 0.5);
  // Median of the per-iteration ratios: each pair is compared with the copy
  // that ran right after it, so a load spike from elsewhere hits both.
  state.counters["ratio_vs_memcpy"] = bench::quantile(ratios, 0.5);
  state.counters["allocs_per_call"] = double(threadAllocs) / n;
  // Every thread of the process (the stream's own threads included).
  state.counters["process_allocs_per_call"] = double(processAllocs) / n;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bench::kFrameBytes));
  state.SetLabel(std::string(live         ? "stream delivering at 60 Hz"
                             : wholeFrame ? "whole frame new"
                                          : "stream quiet") +
                 (bench::allocCountingAvailable() ? "" : ", allocations not counted"));
}
BENCHMARK(BM_RawGetFrameVsMemcpy)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The baseline alone, for reading next to the pair.
void BM_Memcpy1080p(benchmark::State &state) {
  std::vector<uint8_t> src(bench::kFrameBytes, 7), dst(bench::kFrameBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bench::kFrameBytes));
}
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMicrosecond);

// The update that a real stream invocation carried (one dirty rectangle),
// kept so that the handler can be called with it directly.
CGDisplayStreamUpdateRef captureUpdate() {
  std::atomic<CGDisplayStreamUpdateRef> kept{nullptr};
  dispatch_queue_t queue = dispatch_queue_create("bench.update", DISPATCH_QUEUE_CONCURRENT);
  CGDisplayStreamRef grab = CGDisplayStreamCreateWithDispatchQueue(
      CGMainDisplayID(), bench::kWidth, bench::kHeight, int32_t(0x42475241), nullptr, queue,
      [&kept](CGDisplayStreamFrameStatus, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef update) {
        if (update != nullptr) kept.store(static_cast<CGDisplayStreamUpdateRef>(CFRetain(update)));
      });
  if (grab != nullptr) {
    control::deliverFrame(grab, kCGDisplayStreamFrameStatusFrameComplete, nullptr, {CGRect{{0, 0}, {128, 100}}});
    control::waitForStream(grab);
    CFRelease(grab);
  }
  if (queue != nullptr) dispatch_release(queue);
  return kept.load();
}

// The library's frame handler called directly, as the stream's queue would
// call it, without the stream machinery around it.
// Arg 0: complete frames alternating between two surfaces (the exchange of
// the latest surface each time, as with a pool); 1: the same surface again;
// 2: idle invocations.
void BM_FrameHandler(benchmark::State &state) {
  const int mode = int(state.range(0));
  CaptureStream stream(kFrameTypeRaw);
  if (stream.state == nullptr) {
    state.SkipWithError("stream create failed");
    return;
  }
  control::setFrameMode(control::FrameMode::Manual);
  CGDisplayStreamUpdateRef update = captureUpdate();
  IOSurfaceRef surfaces[2] = {control::createSurface(bench::kWidth, bench::kHeight),
                              control::createSurface(bench::kWidth, bench::kHeight)};
  if (update == nullptr || surfaces[0] == nullptr || surfaces[1] == nullptr) {
    state.SkipWithError("set-up failed");
  } else {
    const uint64_t token = stream.state->streamToken;
    const CGDisplayStreamFrameStatus status = mode == 2 ? kCGDisplayStreamFrameStatusFrameIdle
                                                        : kCGDisplayStreamFrameStatusFrameComplete;
    uint64_t i = 0;
    const uint64_t a0 = bench::threadAllocations();
    for (auto _ : state) {
      IOSurfaceRef surface = mode == 2 ? nullptr : surfaces[mode == 0 ? (i++ & 1) : 0];
      CaptureDisplayStreamUpdate(0, status, 0, surface, mode == 2 ? nullptr : update, token);
    }
    state.counters["allocs_per_call"] = double(bench::threadAllocations() - a0) / double(state.iterations());
    // The handler kept the last surface it was given.
    if (mode != 2 && stream.state->latestSurface == nullptr) state.SkipWithError("handler took no frame");
  }
  state.SetLabel(mode == 0 ? "complete, new surface" : mode == 1 ? "complete, same surface" : "idle");
  CaptureDisplayStreamDestroy(0);
  for (IOSurfaceRef s : surfaces)
    if (s != nullptr) CFRelease(s);
  if (update != nullptr) CFRelease(update);
}
BENCHMARK(BM_FrameHandler)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

// Waits (bounded) until the encoder has put output in the record.
bool waitForOutput(const CaptureState *s, Clock::time_point *at) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (s->encodedLength.load() == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  *at = Clock::now();
  return true;
}

// Encoded ticks paced at 50 fps as a back end runs them: at each tick the
// desktop changes (one frame stepped and delivered), then the call submits
// it and takes the output of the frame before. CPU per frame is the
// process's CPU from the call until the encoder's output is in the record
// (conversion, encode, the library's copy). Two latencies: the encoder's
// own (the call until its output is in the record, polled every 100 us),
// and the caller's (the change until the call that hands out its access
// unit, one tick later).
void BM_EncodedTick1080p(benchmark::State &state) {
  CaptureStream stream(kFrameTypeEncoded);
  if (stream.state == nullptr) {
    state.SkipWithError("stream create failed");
    return;
  }
  int32_t length = 0, mx = 0, my = 0;
  int64_t pts = 0;
  bool processed = false;
  // Start in real time for the first frame, then draw by hand.
  control::setFrameMode(control::FrameMode::RealTime);
  Byte *out = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, &length, &pts, &mx, &my, &processed, true);
  if (out != nullptr) CaptureDisplayStreamUnlockFrame(0, out);
  control::setFrameMode(control::FrameMode::Manual);
  control::waitForAllStreams();
  Clock::time_point ready;
  if (!processed || !waitForOutput(stream.state, &ready)) {
    state.SkipWithError("no first encoded frame");
    return;
  }
  out = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, &length, &pts, &mx, &my, &processed, false);
  if (out != nullptr) CaptureDisplayStreamUnlockFrame(0, out);
  waitForOutput(stream.state, &ready);

  std::vector<double> tickMs, latencyMs, callerMs, cpuMs;
  uint64_t threadAllocs = 0, processAllocs = 0, bytes = 0, failures = 0;
  auto next = Clock::now();
  std::optional<Clock::time_point> previousChange;
  for (auto _ : state) {
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    const auto change = Clock::now();
    control::stepFrames();
    control::waitForAllStreams();
    const double c0 = bench::processCpuSeconds();
    const uint64_t a0 = bench::threadAllocations(), p0 = bench::processAllocations();
    const auto t0 = Clock::now();
    out = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, &length, &pts, &mx, &my, &processed, false);
    const auto t1 = Clock::now();
    if (out != nullptr) {
      bytes += uint64_t(length);
      if (previousChange) callerMs.push_back(micros(*previousChange, t1) * 1e-3);
      CaptureDisplayStreamUnlockFrame(0, out);
    }
    threadAllocs += bench::threadAllocations() - a0;
    if (!processed || out == nullptr || !waitForOutput(stream.state, &ready)) {
      ++failures;
      ready = Clock::now();
    }
    processAllocs += bench::processAllocations() - p0;
    cpuMs.push_back((bench::processCpuSeconds() - c0) * 1e3);
    tickMs.push_back(micros(t0, t1) * 1e-3);
    latencyMs.push_back(micros(t0, ready) * 1e-3);
    previousChange = change;
    state.SetIterationTime(micros(t0, t1) * 1e-6);
  }
  if (failures != 0) state.SkipWithError("a tick failed");
  const double n = double(state.iterations());
  double cpu = 0;
  for (double c : cpuMs) cpu += c;
  const control::SessionInfo info = control::sessionInfo(stream.state->compressionSession);
  state.counters["tick_ms_median"] = bench::quantile(tickMs, 0.5);
  state.counters["cpu_ms_per_frame"] = cpu / n;
  state.counters["latency_ms_median"] = bench::quantile(latencyMs, 0.5);
  state.counters["latency_ms_p90"] = bench::quantile(latencyMs, 0.9);
  state.counters["caller_latency_ms_median"] = bench::quantile(callerMs, 0.5);
  state.counters["caller_latency_ms_p90"] = bench::quantile(callerMs, 0.9);
  state.counters["encoder_dropped"] = double(info.framesDropped);
  state.counters["kbit_per_s_at_50fps"] = double(bytes) * 8 * 50 / n / 1000;
  // On the calling thread: the per-call pixel-buffer wrapper (and what the
  // platform's submission makes) belongs here by design.
  state.counters["allocs_per_tick"] = double(threadAllocs) / n;
  state.counters["process_allocs_per_frame"] = double(processAllocs) / n;
  state.SetLabel(std::string(control::defaultEncoderPreset()) + " " + control::defaultEncoderOptions() +
                 ", default threads");
}
BENCHMARK(BM_EncodedTick1080p)->Iterations(150)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
