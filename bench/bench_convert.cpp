// BGRA -> I420 at 1920 x 1080: our BT.709 kernel against libyuv's
// ARGBToI420 (BT.601), the baseline measured in the same run; and the
// encoder's conversion through its change map against the kernel alone, on
// consecutive screen-like frames.
#include "ScreenContent.h"

#include "Encoder/Bt709.h"
#include "Encoder/ChangeMap.h"

#include <MacPlatform/control/Encoder.h>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;

struct Frame {
  std::vector<uint8_t> bgra = std::vector<uint8_t>(size_t(kW) * kH * 4);
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kW) * kH), u = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2)),
                       v = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2));
  Frame() {
    uint32_t s = 1;
    for (auto &b : bgra) b = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
  }
};

void BM_LibyuvArgbToI420Bt601(benchmark::State &state) {
  Frame f;
  for (auto _ : state) {
    libyuv::ARGBToI420(f.bgra.data(), kW * 4, f.y.data(), kW, f.u.data(), kW / 2, f.v.data(), kW / 2, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_LibyuvArgbToI420Bt601)->Unit(benchmark::kMicrosecond);

void BM_Bt709(benchmark::State &state) {
  Frame f;
  const auto kernel = static_cast<macplatform::control::Bt709Kernel>(state.range(0));
  for (auto _ : state) {
    macplatform::control::convertBgraToI420(kernel, f.bgra.data(), kW * 4, kW, kH, f.y.data(), kW, f.u.data(), kW / 2,
                                            f.v.data(), kW / 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
  state.SetLabel(state.range(0) == 0   ? "reference"
                 : state.range(0) == 1 ? "baseline"
                 : state.range(0) == 2 ? "avx2"
                                       : macplatform::control::autoKernelName());
}
BENCHMARK(BM_Bt709)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

// Args: the content, then 0 for the kernel alone or 1 through the change map.
// Each iteration converts the next of two consecutive frames over the other.
void BM_Bt709ChangeMap(benchmark::State &state) {
  const bench::ScreenContent screen(kW, kH, bench::Content(state.range(0)));
  Frame f;
  std::vector<uint8_t> frames[2];
  for (int i = 0; i < 2; ++i) {
    frames[i].resize(size_t(kW) * kH * 4);
    screen.draw(frames[i].data(), size_t(kW) * 4, 40 + i);
  }
  macplatform::ChangeMap map;
  map.reset(kW, kH);
  const auto kernel = macplatform::bt709::bestKernel();
  int i = 0;
  for (auto _ : state) {
    const macplatform::bt709::Frame frame{frames[i & 1].data(), size_t(kW) * 4, kW,         kH,
                                          f.y.data(),           f.u.data(),     f.v.data(), size_t(kW),
                                          size_t(kW / 2),       size_t(kW / 2)};
    if (state.range(1) == 0)
      kernel(frame);
    else
      map.convert(frame, kernel), map.encoded();
    benchmark::ClobberMemory();
    ++i;
  }
  state.SetLabel(std::string(bench::contentName(bench::Content(state.range(0)))) +
                 (state.range(1) ? ", change map" : ", kernel alone"));
}
BENCHMARK(BM_Bt709ChangeMap)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

// bench/CMakeLists.txt links no benchmark_main: the one main of macshim_bench.
BENCHMARK_MAIN();
