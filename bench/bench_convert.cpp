// BGRA -> I420 at 1920 x 1080: our BT.709 kernel against libyuv's
// ARGBToI420 (BT.601), the baseline measured in the same run.
#include <MacPlatform/control/Encoder.h>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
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

}  // namespace

// bench/CMakeLists.txt links no benchmark_main: the one main of macshim_bench.
BENCHMARK_MAIN();
