// The x264 settings the session could use, measured on screen-like content
// at 1920 x 1080, 50 fps, 4 Mbit/s, one thread: CPU per frame of the
// conversion and the encode, bytes per frame, and PSNR (a second pass of the same frames with
// x264's PSNR on, so that its cost stays out of the CPU figure). Candidate 0
// is superfast with x264's own rate control, the reference for PSNR; the
// library's choice is the one whose options equal
// control::defaultEncoderOptions() with the session's own rate control. The encoder's unit is
// compiled into the benchmark (the layer keeps it inside); the conversion and
// the change map are the layer's own.
#include "BenchSupport.h"
#include "ScreenContent.h"

#include "Encoder/EncoderX264.h"

#include <MacPlatform/Control.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Candidate {
  const char *preset;
  const char *options;
  bool x264Rate;  // x264's ABR rather than the session's rate control
};
const Candidate kCandidates[] = {
    {"superfast", "", true},
    {"ultrafast", "cabac=1", false},
    {"ultrafast", "cabac=1", true},
    {"ultrafast", "cabac=1:deblock=1", false},
    {"ultrafast", "cabac=1:partitions=i4x4", false},
};
constexpr int kCount = int(sizeof kCandidates / sizeof kCandidates[0]);

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Result {
  double cpuMs = 0, bytes = 0, psnr = 0, last = 0;
};

// Every candidate encodes each frame in turn, so that a load spike from
// elsewhere on the machine falls on all of them alike. The drawing and the
// conversion are outside the CPU figure. False when x264 refuses one.
bool encodeAll(const bench::ScreenContent &content, int frames, bool psnr, std::vector<Result> *results) {
  const int w = content.width(), h = content.height();
  std::vector<std::unique_ptr<macplatform::X264Encoder>> encoders;
  for (const Candidate &c : kCandidates) {
    macplatform::X264Settings s;
    s.width = w;
    s.height = h;
    s.fpsNum = 50;
    s.bitRate = 4000000;
    s.keyInt = 100;
    s.threads = 1;
    s.preset = c.preset;
    s.options = c.options;
    s.vbvSeconds = 0.5;
    s.psnr = psnr;
    s.x264RateControl = c.x264Rate;
    encoders.push_back(std::make_unique<macplatform::X264Encoder>());
    if (!encoders.back()->open(s)) return false;
  }
  std::vector<uint8_t> bgra(size_t(w) * 4 * size_t(h));
  macplatform::X264Encoder::Output out;
  results->assign(kCount, Result{});
  for (int i = 0; i < frames; ++i) {
    content.draw(bgra.data(), size_t(w) * 4, i);
    for (int k = 0; k < kCount; ++k) {
      macplatform::X264Encoder &enc = *encoders[size_t(k)];
      // The conversion counts: the library's candidate compares each
      // macroblock with the picture before as it converts.
      const double c0 = threadCpuSeconds();
      enc.load(bgra.data(), size_t(w) * 4);
      const int got = enc.encode(true, false, i, &out);
      if (got != 1 && got != macplatform::X264Encoder::kSkipped) return false;
      Result &r = (*results)[size_t(k)];
      r.cpuMs += (threadCpuSeconds() - c0) * 1e3 / frames;
      // A skipped frame shows the previous one: its PSNR is not known here,
      // so the last one counts again.
      if (got == 1) r.last = out.psnr, r.bytes += double(out.data.size()) / frames;
      r.psnr += r.last / frames;
    }
  }
  return true;
}

// Arg: the content. Counters per candidate k: cpu_ms_k, bytes_k, psnr_k;
// chosen is the library's candidate.
void BM_X264Settings(benchmark::State &state) {
  const auto content = bench::Content(state.range(0));
  const bench::ScreenContent screen(bench::kWidth, bench::kHeight, content);
  constexpr int kFrames = 150;
  std::vector<Result> timed, quality;
  bool ok = true;
  for (auto _ : state) ok = encodeAll(screen, kFrames, false, &timed) && encodeAll(screen, kFrames, true, &quality);
  if (!ok) {
    state.SkipWithError("encoder refused the settings");
    return;
  }
  namespace control = macplatform::control;
  int chosen = -1;
  for (int k = 0; k < kCount; ++k) {
    const std::string n = std::to_string(k);
    state.counters["cpu_ms_" + n] = timed[size_t(k)].cpuMs;
    state.counters["bytes_" + n] = timed[size_t(k)].bytes;
    state.counters["psnr_" + n] = quality[size_t(k)].psnr;
    if (std::string(kCandidates[k].preset) == control::defaultEncoderPreset() &&
        std::string(kCandidates[k].options) == control::defaultEncoderOptions() && !kCandidates[k].x264Rate)
      chosen = k;
  }
  state.counters["chosen"] = chosen;
  std::string label = bench::contentName(content);
  for (int k = 0; k < kCount; ++k)
    label += std::string(k ? "; " : ": ") + std::to_string(k) + " " + kCandidates[k].preset +
             (*kCandidates[k].options ? " " : "") + kCandidates[k].options +
             (kCandidates[k].x264Rate ? " x264-abr" : "");
  state.SetLabel(label);
}
BENCHMARK(BM_X264Settings)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
