// clock_gettime_nsec_np with Darwin's clock ids.
#include <MacPlatform/control/Core.h>
#include <darwin/time.h>

#include <atomic>
#include <ctime>

namespace macplatform {
namespace {

// Darwin's ids, which differ from the Linux macros of <time.h>.
constexpr clockid_t kDarwinRealtime = 0;
constexpr clockid_t kDarwinUptimeRaw = 8;
constexpr clockid_t kDarwinUptimeRawApprox = 9;

std::atomic<uint64_t> uptimeOffset{0};

uint64_t readNs(clockid_t linuxId) {
  timespec ts{};
  if (clock_gettime(linuxId, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

namespace control {
void advanceUptime(uint64_t ns) {
  // Saturates rather than wrapping back to the past.
  uint64_t cur = uptimeOffset.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = cur + ns < cur ? UINT64_MAX : cur + ns;
  } while (!uptimeOffset.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}
}  // namespace control
}  // namespace macplatform

extern "C" uint64_t clock_gettime_nsec_np(clockid_t clock_id) {
  switch (clock_id) {
    case macplatform::kDarwinRealtime: return macplatform::readNs(CLOCK_REALTIME);
    case macplatform::kDarwinUptimeRaw:
    case macplatform::kDarwinUptimeRawApprox: {
      uint64_t base = macplatform::readNs(CLOCK_MONOTONIC_RAW);
      uint64_t offset = macplatform::uptimeOffset.load(std::memory_order_relaxed);
      return base + offset < base ? UINT64_MAX : base + offset;
    }
    default: return 0;
  }
}
