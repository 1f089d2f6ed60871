// Measurements that need a process of their own, run by scripts/bench on
// the simulated back end. Each prints "key=value" lines.
//
//   macshim_probe frames <text|scroll|video> <w> <h> <count>
//       the benchmark frames as raw BGRA on standard output (for the peers)
//   macshim_probe memory <none|encoded> <w> <h> <ticks>
//       peak RSS of a process drawing the content at 50 fps, with or
//       without an encoded capture stream reading it
//   macshim_probe idle <none|stopped|watchdog|watchdog-encoded>
//       process CPU over 1 s of doing nothing after the set-up
//   macshim_probe sustain <w> <h> <fps> <frames> <text|scroll|video>
//       an encoded capture loop at fps: drops, output, latency
//   macshim_probe encode <w> <h> <count> [read]
//       the platform encoder as the library sets it up (50 fps, 4 Mbit/s,
//       key frame every 100) on raw BGRA frames read from standard input
//       (count 0: until its end), each awaited; with "read" the frames are
//       only read (bench/peers measures this the way it measures the peers)
#include "BenchSupport.h"
#include "ScreenContent.h"
#include "NativeCaptureInternal.h"

#include <MacPlatform/Control.h>

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace control = macplatform::control;
using Clock = std::chrono::steady_clock;

bench::Content contentOf(const std::string &name) {
  if (name == "scroll") return bench::Content::Scroll;
  if (name == "video") return bench::Content::Video;
  return bench::Content::Text;
}

long peakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

int frames(const std::string &content, int w, int h, int count) {
  const bench::ScreenContent screen(w, h, contentOf(content));
  std::vector<uint8_t> px(size_t(w) * 4 * size_t(h));
  for (int i = 0; i < count; ++i) {
    screen.draw(px.data(), size_t(w) * 4, i);
    if (std::fwrite(px.data(), 1, px.size(), stdout) != px.size()) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The main display at w x h and fps, showing frame i of the content.
struct Screen {
  bench::ScreenContent content;
  std::vector<uint8_t> px;
  CGDirectDisplayID display;
  Screen(int w, int h, bench::Content c, double fps)
      : content(w, h, c), px(size_t(w) * 4 * size_t(h)), display(CGMainDisplayID()) {
    control::setAnimation(false);
    control::resizeDisplay(display, uint32_t(w), uint32_t(h));
    control::setRefreshRate(display, fps);
  }
  // Only the damaged area goes to the display, as a client would paint it.
  void show(int i) {
    const size_t pitch = size_t(content.width()) * 4;
    content.draw(px.data(), pitch, i);
    const bench::ScreenContent::Rect r = content.changed(i);
    control::writePixels(display, r.x, r.y, r.w, r.h, px.data() + size_t(r.y) * pitch + size_t(r.x) * 4, pitch);
  }
};

int memory(bool encoded, int w, int h, int ticks) {
  control::reset();
  control::setFrameMode(control::FrameMode::RealTime);
  Screen screen(w, h, bench::Content::Video, 50);
  if (encoded && CaptureDisplayStreamCreate(screen.display, 0, w, h, kFrameTypeEncoded, kFrameSubTypeH264, 50, 0,
                                            false) == nullptr) {
    std::printf("error=stream create failed\n");
    return 1;
  }
  auto next = Clock::now();
  uint64_t outputs = 0;
  for (int i = 0; i < ticks; ++i) {
    screen.show(i);
    if (encoded) {
      int32_t length = 0;
      Byte *b = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, &length, nullptr, nullptr, nullptr, nullptr, i == 0);
      if (b != nullptr) {
        ++outputs;
        CaptureDisplayStreamUnlockFrame(0, b);
      }
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  std::printf("peak_rss_kb=%ld\noutputs=%llu\n", peakRssKb(), static_cast<unsigned long long>(outputs));
  if (encoded) {
    CaptureState *s = nullptr;
    control::StreamInfo info{};
    if (CaptureFindState(0, &s) == CaptureLookup::Found) control::streamInfo(s->stream, &info);
    std::printf("pool_surfaces=%zu\ndropped=%llu\n", info.pool.size(), static_cast<unsigned long long>(info.dropped));
    CaptureDisplayStreamDestroy(0);
  }
  return 0;
}

int idle(const std::string &mode) {
  control::reset();
  control::setFrameMode(control::FrameMode::RealTime);
  control::setAnimation(true);
  bool ok = true;
  dispatch_queue_t queue = nullptr;
  CGDisplayStreamRef platform = nullptr;
  if (mode == "stopped") {
    queue = dispatch_queue_create("probe.stream", DISPATCH_QUEUE_CONCURRENT);
    platform = CGDisplayStreamCreateWithDispatchQueue(
        CGMainDisplayID(), bench::kWidth, bench::kHeight, 0x42475241, nullptr, queue,
        [](CGDisplayStreamFrameStatus, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {});
    ok = platform != nullptr && CGDisplayStreamStart(platform) == kCGErrorSuccess;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ok = ok && CGDisplayStreamStop(platform) == kCGErrorSuccess;
    if (ok) control::waitForStream(platform);
  } else if (mode == "watchdog" || mode == "watchdog-encoded") {
    const FrameType type = mode == "watchdog" ? kFrameTypeRaw : kFrameTypeEncoded;
    ok = CaptureDisplayStreamCreate(CGMainDisplayID(), 0, bench::kWidth, bench::kHeight, type, kFrameSubTypeH264, 50, 0,
                                    false) != nullptr;
    for (int i = 0; ok && i < 5; ++i) {
      Byte *b = CaptureDisplayStreamGetFrame(0, type, nullptr, nullptr, nullptr, nullptr, nullptr, false);
      if (b != nullptr) CaptureDisplayStreamUnlockFrame(0, b);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    control::advanceUptime(11'000'000'000ULL);
    // The next invocation finds the stream idle and stops it.
    CaptureState *s = nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    bool stopped = false;
    while (ok && !stopped && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stopped = CaptureFindState(0, &s) == CaptureLookup::Found && !s->streamRunning.load();
    }
    ok = ok && stopped;
    if (ok) control::waitForStream(s->stream);
  } else if (mode != "none") {
    std::printf("error=unknown idle mode\n");
    return 2;
  }
  if (!ok) {
    std::printf("error=set-up failed\n");
    return 1;
  }
  control::waitForQueues();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Ten slices of 100 ms: the median is what the stream costs, not a
  // one-off wake-up of something else.
  std::vector<double> slices;
  double cpu = 0, wall = 0;
  for (int i = 0; i < 10; ++i) {
    const double c0 = bench::processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double wSec = bench::secondsSince(t0), c = bench::processCpuSeconds() - c0;
    slices.push_back(c * 1e3 / wSec);
    wall += wSec;
    cpu += c;
  }
  std::printf("cpu_ms_per_s=%.3f\ncpu_ms_per_s_mean=%.3f\n", bench::quantile(slices, 0.5), cpu * 1e3 / wall);
  if (mode.rfind("watchdog", 0) == 0) CaptureDisplayStreamDestroy(0);
  if (platform != nullptr) CFRelease(platform);
  if (queue != nullptr) dispatch_release(queue);
  return 0;
}

// The capture loop as a back end runs it: the display refreshing at fps
// with new content each frame, and one encoded read per frame time. A drop
// is a frame the display stream or the encoder threw away.
int sustain(int w, int h, int fps, int count, const std::string &content) {
  control::reset();
  control::setFrameMode(control::FrameMode::RealTime);
  Screen screen(w, h, contentOf(content), fps);
  if (CaptureDisplayStreamCreate(screen.display, 0, w, h, kFrameTypeEncoded, kFrameSubTypeH264, fps, 0, false) ==
      nullptr) {
    std::printf("error=stream create failed\n");
    return 1;
  }
  CaptureState *state = nullptr;
  if (CaptureFindState(0, &state) != CaptureLookup::Found) return 1;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
  std::vector<double> handOutMs;
  uint64_t outputs = 0, bytes = 0;
  const int warmUp = fps;  // start-up and the first key frame
  control::StreamInfo before{};
  control::SessionInfo encBefore{};
  auto next = Clock::now();
  for (int i = 0; i < warmUp + count; ++i) {
    if (i == warmUp) {
      control::streamInfo(state->stream, &before);
      encBefore = control::sessionInfo(state->compressionSession);
    }
    screen.show(i);
    int32_t length = 0;
    int64_t pts = 0;
    Byte *b = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, &length, &pts, nullptr, nullptr, nullptr, i == 0);
    if (b != nullptr) {
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      CaptureDisplayStreamUnlockFrame(0, b);
      if (i >= warmUp) {
        ++outputs;
        bytes += uint64_t(length);
        // pts: the submission on the realtime clock, in 100 ns.
        handOutMs.push_back((double(now.tv_sec) * 1e7 + double(now.tv_nsec) / 100 - double(pts)) * 1e-4);
      }
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  control::StreamInfo after{};
  control::streamInfo(state->stream, &after);
  const control::SessionInfo enc = control::sessionInfo(state->compressionSession);
  std::printf("cores=%d\nencoder_threads=%d\nframes=%d\noutputs=%llu\n", coresAvailable(), enc.encoderThreads, count,
              static_cast<unsigned long long>(outputs));
  std::printf("stream_dropped=%llu\nencoder_dropped=%llu\n",
              static_cast<unsigned long long>(after.dropped - before.dropped),
              static_cast<unsigned long long>(enc.framesDropped - encBefore.framesDropped));
  std::printf("kbit_per_s=%.0f\n", double(bytes) * 8 * fps / count / 1000);
  std::printf("submit_to_handout_ms_median=%.2f\nsubmit_to_handout_ms_p90=%.2f\n", bench::quantile(handOutMs, 0.5),
              bench::quantile(handOutMs, 0.9));
  CaptureDisplayStreamDestroy(0);
  return 0;
}

int encode(int w, int h, int count, bool readOnly) {
  control::reset();
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    uint64_t n = 0;
    static void callback(void *self, void *, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef) {
      auto *d = static_cast<Done *>(self);
      std::lock_guard<std::mutex> lock(d->m);
      ++d->n;
      d->cv.notify_all();
    }
  } done;
  VTCompressionSessionRef s = nullptr;
  if (!readOnly && VTCompressionSessionCreate(nullptr, w, h, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                              &Done::callback, &done, &s) != 0) {
    return 1;
  }
  if (s != nullptr) {
    bench::configureSession(s);
  }
  IOSurfaceRef surface = control::createSurface(size_t(w), size_t(h));
  auto *px = static_cast<uint8_t *>(IOSurfaceGetBaseAddress(surface));
  const size_t stride = IOSurfaceGetBytesPerRow(surface), row = size_t(w) * 4;
  int frame = 0;
  for (; count == 0 || frame < count; ++frame) {
    bool ok = true;
    for (int y = 0; y < h && ok; ++y) ok = std::fread(px + size_t(y) * stride, 1, row, stdin) == row;
    if (!ok) break;
    if (s == nullptr) continue;
    CVPixelBufferRef pb = nullptr;
    CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pb);
    VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(frame, 50), kCMTimeInvalid, nullptr, nullptr, nullptr);
    CFRelease(pb);
    std::unique_lock<std::mutex> lock(done.m);
    done.cv.wait(lock, [&] { return done.n > uint64_t(frame); });
  }
  if (s != nullptr) {
    VTCompressionSessionInvalidate(s);
    CFRelease(s);
  }
  CFRelease(surface);
  std::printf("frames=%d\n", frame);
  return count == 0 || frame == count ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: macshim_probe frames <content> <w> <h> <count>\n"
               "       macshim_probe memory <none|encoded> <w> <h> <ticks>\n"
               "       macshim_probe idle <none|stopped|watchdog|watchdog-encoded>\n"
               "       macshim_probe sustain <w> <h> <fps> <frames> <content>\n"
               "       macshim_probe encode <w> <h> <count> [read]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](size_t i) { return i < a.size() ? std::atoi(a[i].c_str()) : 0; };
  if (a.size() == 5 && a[0] == "frames" && num(2) > 0 && num(3) > 0) return frames(a[1], num(2), num(3), num(4));
  if (a.size() == 5 && a[0] == "memory" && num(2) > 0 && num(3) > 0)
    return memory(a[1] == "encoded", num(2), num(3), num(4));
  if (a.size() == 2 && a[0] == "idle") return idle(a[1]);
  if (a.size() == 6 && a[0] == "sustain" && num(1) > 0 && num(2) > 0 && num(3) > 0)
    return sustain(num(1), num(2), num(3), num(4), a[5]);
  if ((a.size() == 4 || (a.size() == 5 && a[4] == "read")) && a[0] == "encode" && num(1) > 0 && num(2) > 0)
    return encode(num(1), num(2), num(3), a.size() == 5);
  return usage();
}
