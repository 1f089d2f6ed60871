// The session's rate control on 1920 x 1080 screen-like luma (the frames the
// encoder benchmarks use, converted by the layer's own kernel): the thread's
// CPU per plan(), which is the picture's measure and little else, of the
// fast form that the encoder runs, of the portable form and of the
// reference as first written, each frame planned by all three in turn (the
// order rotating, so that none always finds the picture in cache), medians
// and their ratio. The layer exports the rate control for its tests.
#include "BenchSupport.h"
#include "ScreenContent.h"

#include "Encoder/RateControl.h"

#include <MacPlatform/control/Encoder.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 16;

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_RateControlPlan1080p(benchmark::State &state) {
  using macplatform::RateControl;
  const auto content = bench::Content(state.range(0));
  const bench::ScreenContent screen(kW, kH, content);
  std::vector<uint8_t> bgra(size_t(kW) * 4 * kH), u(size_t(kW / 2) * (kH / 2)), v(u.size());
  std::vector<std::vector<uint8_t>> luma(kFrames, std::vector<uint8_t>(size_t(kW) * kH));
  for (int i = 0; i < kFrames; ++i) {
    screen.draw(bgra.data(), size_t(kW) * 4, i);
    macplatform::control::convertBgraToI420(macplatform::control::Bt709Kernel::Auto, bgra.data(), size_t(kW) * 4, kW,
                                            kH, luma[size_t(i)].data(), kW, u.data(), kW / 2, v.data(), kW / 2);
  }
  const RateControl::MeasureForm forms[] = {RateControl::MeasureForm::Sse2, RateControl::MeasureForm::Portable,
                                            RateControl::MeasureForm::Reference};
  constexpr int kForms = 3;
  RateControl rc[kForms];
  for (int f = 0; f < kForms; ++f) {
    rc[f].configure({4000000, 50, 0.5, 100});
    rc[f].setMeasureForm(forms[f]);
  }
  std::vector<double> us[kForms];
  int frame = 0;
  for (auto _ : state) {
    const uint8_t *y = luma[size_t(frame % kFrames)].data();
    for (int n = 0; n < kForms; ++n) {
      const int f = (frame + n) % kForms;
      const double c0 = threadCpuSeconds();
      const int qp = rc[f].plan(y, kW, kW, kH, frame % 100 == 0);
      us[f].push_back((threadCpuSeconds() - c0) * 1e6);
      benchmark::DoNotOptimize(qp);
      // The rate's share of a frame: the same for every form.
      if (qp >= 0) rc[f].record(10000);
    }
    ++frame;
  }
  const double fast = bench::quantile(us[0], 0.5), portable = bench::quantile(us[1], 0.5),
               reference = bench::quantile(us[2], 0.5);
  state.counters["fast_us_median"] = fast;
  state.counters["portable_us_median"] = portable;
  state.counters["reference_us_median"] = reference;
  state.counters["fast_vs_reference"] = reference > 0 ? fast / reference : 0;
  state.SetLabel(std::string(bench::contentName(content)) + ", fast: " +
#if defined(__SSE2__)
                 "sse2"
#else
                 "portable"
#endif
  );
}
BENCHMARK(BM_RateControlPlan1080p)->DenseRange(0, 2)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
