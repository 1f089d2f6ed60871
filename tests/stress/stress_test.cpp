// Everything at once on several displays: capture ticks (raw and encoded,
// forced key frames now and then), screenshot reads from other threads,
// parameter changes, idle stops, display queries, input, and whole
// destroy-all/create-all cycles. A run must end by itself with no race, no
// use after free and no deadlock, every buffer must show its display's
// colour, and nothing may be left alive afterwards.
#include "StressSupport.h"

#include "H264Check.h"

#include "CaptureFixture.h"
#include "LeakCheck.h"
#include "MacShim.h"
#include "NativeCaptureInternal.h"

#include <MacPlatform/Control.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <shared_mutex>

namespace {

namespace control = macplatform::control;
using namespace std::chrono_literals;

struct DisplaySpec {
  uint32_t width, height;
  uint8_t r, g, b;
  double x, y;  // one of the two positions the query thread moves it between
};

// Sizes differ, so that a buffer of the wrong display also has the wrong
// length; the colours differ in luma, so that decoded pictures tell them
// apart too.
constexpr DisplaySpec kFull[] = {
    {160, 120, 220, 30, 30, 0, 0}, {128, 96, 30, 200, 40, 160, 0}, {96, 64, 40, 40, 230, 288, 0}};
constexpr DisplaySpec kSmall[] = {
    {80, 60, 220, 30, 30, 0, 0}, {64, 48, 30, 200, 40, 80, 0}, {48, 32, 40, 40, 230, 144, 0}};
constexpr int kDisplays = 3;
// Two streams per display: even handles raw, odd handles encoded.
constexpr int kStreams = 2 * kDisplays;
constexpr double kMoveOffset = 10000;

struct Config {
  int rounds;
  int ticksPerRound;
  std::chrono::seconds roundLimit, runLimit, watchdog;
  const DisplaySpec *specs;
};

Config config() {
  if (stress::kSanitized) {
    return {
        stress::envInt("MACSHIM_STRESS_ROUNDS", 4), stress::envInt("MACSHIM_STRESS_TICKS", 15), 20s, 90s, 400s, kSmall};
  }
  return {stress::envInt("MACSHIM_STRESS_ROUNDS", 8), stress::envInt("MACSHIM_STRESS_TICKS", 40), 5s, 15s, 120s, kFull};
}

// The offset of the first sequence parameter set's start code, or the size.
size_t firstParameterSet(const std::vector<uint8_t> &b) {
  for (size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1F) == 7) return i;
  }
  return b.size();
}

double expectedLuma(const DisplaySpec &d) {
  return 16.0 + (0.2126 * d.r + 0.7152 * d.g + 0.0722 * d.b) * 219.0 / 255.0;
}

// The first few faults, with a count of all of them, from any thread.
class Faults {
 public:
  void add(const std::string &what) {
    std::lock_guard<std::mutex> lock(m_);
    if (messages_.size() < 12) messages_.push_back(what);
    ++count_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(m_);
    std::string out;
    for (const std::string &m : messages_) out += "  " + m + "\n";
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> messages_;
  size_t count_ = 0;
};

// Which display each handle captures. Written only while the protocol lock
// is held exclusively, read while it is held shared.
struct Slot {
  int display = 0;
  bool encoded = false;
  uint64_t generation = 0;  // changes with every create-all
};

int reconfigurationNotices = 0;  // only its address matters to the callback
std::atomic<uint64_t> gNotices{0};
void countNotice(CGDirectDisplayID, CGDisplayChangeSummaryFlags, void *) { gNotices.fetch_add(1); }

// How the idle stops meet the restarts.
enum class IdleStops {
  // The clock is pushed, and the streams stop themselves, while no call
  // for any stream runs; the next ticks restart them.
  Serialised,
  // The clock is pushed from the frame thread at any moment, so that a
  // stream stops itself from its handler while a tick restarts it.
  RacingRestarts,
};

class Stress : public testing::TestWithParam<IdleStops> {
 protected:
  void SetUp() override {
    ASSERT_EQ(CaptureStatesCount(), 0) << "streams left by an earlier test";
    capture_test::enterCaptureWorld();
    control::removeAllDisplays();
    cfg_ = config();
    for (int i = 0; i < kDisplays; ++i) {
      const DisplaySpec &s = cfg_.specs[i];
      ids_[i] = control::addDisplay(s.width, s.height, s.x, s.y);
      ASSERT_NE(ids_[i], 0u);
      ASSERT_TRUE(control::fillRect(ids_[i], 0, 0, int32_t(s.width), int32_t(s.height), control::bgra(s.r, s.g, s.b)));
      expected_[i].resize(size_t(s.width) * s.height * 4);
      for (size_t p = 0; p < expected_[i].size(); p += 4) {
        expected_[i][p] = s.b;
        expected_[i][p + 1] = s.g;
        expected_[i][p + 2] = s.r;
        expected_[i][p + 3] = 0xFF;
      }
    }
    ASSERT_TRUE(control::waitForReconfigurationNotices());
    baseline_ = macshim_test::liveCounts();
  }

  void TearDown() override { capture_test::leaveCaptureWorld(baseline_); }

  // Under the exclusive lock: every stream from the highest handle down,
  // then all again with the displays turned one place further.
  void destroyAll() {
    for (int32_t h = CaptureStatesCount() - 1; h >= 0; --h) CaptureDisplayStreamDestroy(h);
    if (CaptureStatesCount() != 0) faults_.add("records left after destroying every handle");
  }
  void createAll(int cycle) {
    for (int32_t h = 0; h < kStreams; ++h) {
      Slot &slot = slots_[h];
      slot.display = (h / 2 + cycle) % kDisplays;
      slot.encoded = h % 2 == 1;
      ++slot.generation;
      const DisplaySpec &s = cfg_.specs[slot.display];
      CGDisplayStreamRef stream = CaptureDisplayStreamCreate(ids_[slot.display], h, int32_t(s.width), int32_t(s.height),
                                                             slot.encoded ? kFrameTypeEncoded : kFrameTypeRaw,
                                                             kFrameSubTypeH264, 60, h == 1 ? 0 : 300000, (h & 2) != 0);
      if (stream == nullptr) faults_.add("create of handle " + std::to_string(h) + " failed");
    }
  }

  // A raw buffer must be the whole picture of the slot's display (its last
  // pixel is the delivery marker, checked by probeDelivery).
  void checkRaw(int handle, const Slot &slot, const Byte *p, int32_t length, const char *who) {
    const std::vector<uint8_t> &want = expected_[slot.display];
    if (length != int32_t(want.size())) {
      faults_.add(std::string(who) + ": handle " + std::to_string(handle) + " raw length " + std::to_string(length) +
                  ", display " + std::to_string(slot.display) + " has " + std::to_string(want.size()));
    } else if (std::memcmp(p, want.data(), want.size() - 4) != 0) {
      faults_.add(std::string(who) + ": handle " + std::to_string(handle) + " raw pixels are not display " +
                  std::to_string(slot.display) + "'s colour");
    } else {
      rawChecked_.fetch_add(1);
    }
  }

  void captureLoop(int handle, stress::WorkerState &me) {
    std::unique_ptr<h264check::Decoder> decoder;
    // A forced key frame throws away what is pending, so the output before
    // a stream's first key frame may lack its references: decoding starts,
    // as a receiver's would, at the first parameter set.
    bool synced = false;
    uint64_t generation = 0;
    for (uint64_t i = 0; !stop_.load(); ++i) {
      me.doing = "waiting for the protocol lock";
      std::vector<uint8_t> encodedBytes;
      Slot slot;
      {
        std::shared_lock<stress::ProtocolLock> hold(protocol_);
        slot = slots_[handle];
        const bool force = i % 13 == 5;
        int32_t length = -1, mouseX = -1, mouseY = -1;
        int64_t pts = -1;
        bool processed = false;
        me.doing = slot.encoded ? "GetFrame encoded" : "GetFrame raw";
        Byte *p = CaptureDisplayStreamGetFrame(handle, slot.encoded ? kFrameTypeEncoded : kFrameTypeRaw, &length, &pts,
                                               &mouseX, &mouseY, &processed, force);
        if (p != nullptr) {
          if (!slot.encoded) {
            checkRaw(handle, slot, p, length, "capture");
          } else if (length < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1 || pts <= 0) {
            faults_.add("handle " + std::to_string(handle) + ": encoded output of " + std::to_string(length) +
                        " bytes without a leading start code or time");
          } else {
            // The parser reads up to 64 bytes past the data: zeroed room.
            encodedBytes.assign(size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            std::memcpy(encodedBytes.data(), p, size_t(length));
            encodedBytes.resize(size_t(length));
          }
          me.doing = "UnlockFrame";
          const int rc = CaptureDisplayStreamUnlockFrame(handle, p);
          if (rc != 0) faults_.add("handle " + std::to_string(handle) + ": unlock gave " + std::to_string(rc));
        }
      }
      if (slot.generation != generation || decoder == nullptr) {
        decoder = std::make_unique<h264check::Decoder>();
        synced = false;
        generation = slot.generation;
      }
      if (!synced && !encodedBytes.empty()) {
        const size_t at = firstParameterSet(encodedBytes);
        encodedBytes.erase(encodedBytes.begin(), encodedBytes.begin() + std::ptrdiff_t(at));
        synced = !encodedBytes.empty();
      }
      if (!encodedBytes.empty()) {
        me.doing = "decoding";
        if (!decoder->decode(encodedBytes)) {
          faults_.add("handle " + std::to_string(handle) + ": the decoder refused the output");
        }
        const DisplaySpec &s = cfg_.specs[slot.display];
        while (h264check::Picture pic = decoder->next()) {
          if (pic->width != int(s.width) || pic->height != int(s.height)) {
            faults_.add("handle " + std::to_string(handle) + ": decoded " + std::to_string(pic->width) + "x" +
                        std::to_string(pic->height) + " for display " + std::to_string(slot.display));
            continue;
          }
          double sum = 0;
          for (int y = 0; y < pic->height; ++y) {
            const uint8_t *row = pic->data[0] + size_t(y) * pic->linesize[0];
            for (int x = 0; x < pic->width; ++x) sum += row[x];
          }
          const double mean = sum / (double(pic->width) * pic->height);
          if (std::abs(mean - expectedLuma(s)) > 6) {
            faults_.add("handle " + std::to_string(handle) + ": decoded mean luma " + std::to_string(mean) +
                        ", display " + std::to_string(slot.display) + " should give " +
                        std::to_string(expectedLuma(s)));
          } else {
            picturesChecked_.fetch_add(1);
          }
        }
      }
      me.iterations.fetch_add(1);
      me.doing = "sleeping";
      std::this_thread::sleep_for(500us);
    }
  }

  void screenshotLoop(unsigned seed, stress::WorkerState &me) {
    std::mt19937 rng(seed);
    while (!stop_.load()) {
      const int handle = int(rng() % kStreams);
      me.doing = "waiting for the protocol lock";
      {
        std::shared_lock<stress::ProtocolLock> hold(protocol_);
        const Slot slot = slots_[handle];
        int32_t length = -1;
        me.doing = "GetFrame raw (screenshot)";
        // Screenshots want the pixels only.
        Byte *p =
            CaptureDisplayStreamGetFrame(handle, kFrameTypeRaw, &length, nullptr, nullptr, nullptr, nullptr, false);
        if (p != nullptr) {
          checkRaw(handle, slot, p, length, "screenshot");
          me.doing = "UnlockFrame (screenshot)";
          const int rc = CaptureDisplayStreamUnlockFrame(handle, p);
          if (rc != 0)
            faults_.add("screenshot unlock of handle " + std::to_string(handle) + " gave " + std::to_string(rc));
        }
      }
      me.iterations.fetch_add(1);
      me.doing = "sleeping";
      std::this_thread::sleep_for(2ms);
    }
  }

  void parameterLoop(stress::WorkerState &me) {
    std::mt19937 rng(7);
    const int32_t bitrates[] = {0, 250000, 400000, 1000000};
    while (!stop_.load()) {
      const int handle = int(rng() % kStreams);
      me.doing = "waiting for the protocol lock";
      {
        std::shared_lock<stress::ProtocolLock> hold(protocol_);
        me.doing = "SetParameters";
        const int rc = CaptureDisplayStreamSetParameters(handle, bitrates[rng() % 4], rng() % 2 == 0);
        if (rc != 0) faults_.add("SetParameters of handle " + std::to_string(handle) + " gave " + std::to_string(rc));
      }
      me.iterations.fetch_add(1);
      me.doing = "sleeping";
      std::this_thread::sleep_for(3ms);
    }
  }

  // Display list, geometry and input: no stream involved, so no lock.
  void queryLoop(stress::WorkerState &me) {
    for (uint64_t i = 0; !stop_.load(); ++i) {
      me.doing = "NativeGetActiveDisplayList";
      CGDirectDisplayID ids[30];
      const uint32_t n = NativeGetActiveDisplayList(ids);
      if (n != kDisplays) faults_.add("display list gave " + std::to_string(n));
      for (int d = 0; d < kDisplays; ++d) {
        const DisplaySpec &s = cfg_.specs[d];
        me.doing = "geometry queries";
        const int32_t left = NativeDisplayBoundsLeft(ids_[d]);
        if (NativeDisplayPixelsWide(ids_[d]) != s.width || NativeDisplayPixelsHigh(ids_[d]) != s.height ||
            NativeDisplayRotation(ids_[d]) != 0.0 || (left != int32_t(s.x) && left != int32_t(s.x + kMoveOffset))) {
          faults_.add("geometry of display " + std::to_string(d) + " is off");
        }
      }
      if (i % 16 == 0) {
        me.doing = "moving a display";
        const int d = int(i / 16) % kDisplays;
        const DisplaySpec &s = cfg_.specs[d];
        control::moveDisplay(ids_[d], (i / 16) % 2 ? s.x + kMoveOffset : s.x, s.y);
      }
      me.doing = "input injection";
      const int32_t x = int32_t(i % 300), y = int32_t(i % 100);
      NativeMouseMove(x, y, 0.5, 0.1, -0.1, 0);
      NativeMouseButton(x, y, int32_t(i % 3), i % 2 == 0, 1, 0, 0, 0, 0);
      NativeMouseWheel(int32_t(i % 2), int32_t(i % 7) - 3);
      NativeKeyboardButton(uint32_t(i % 128), i % 2 == 0);
      // The log keeps its last 65536 events; emptying it keeps the run small.
      if (i % 256 == 255) control::clearEventLog();
      me.iterations.fetch_add(1);
      me.doing = "sleeping";
      std::this_thread::sleep_for(1ms);
    }
  }

  // Under the exclusive lock: every display's last pixel gets a new marker,
  // and every stream must show it within a few seconds of frames. A stream
  // that the record takes for running while it delivers nothing never does.
  void probeDelivery(int round) {
    std::array<uint32_t, kDisplays> markers{};
    for (int d = 0; d < kDisplays; ++d) {
      const DisplaySpec &s = cfg_.specs[d];
      markers[d] = control::bgra(uint8_t(round * 37 + d), uint8_t(round * 11), uint8_t(d * 90));
      control::fillRect(ids_[d], int32_t(s.width) - 1, int32_t(s.height) - 1, 1, 1, markers[d]);
    }
    for (int h = 0; h < kStreams; ++h) {
      const Slot &slot = slots_[h];
      const uint32_t marker = markers[slot.display];
      const bool fresh = macshim_test::eventually(
          [&] {
            control::stepFrames();
            control::waitForAllStreams();
            int32_t length = 0;
            Byte *p =
                CaptureDisplayStreamGetFrame(h, kFrameTypeRaw, &length, nullptr, nullptr, nullptr, nullptr, false);
            const bool seen = p != nullptr && length >= 4 && std::memcmp(p + length - 4, &marker, 4) == 0;
            CaptureDisplayStreamUnlockFrame(h, p);
            return seen;
          },
          std::chrono::seconds(5));
      if (!fresh) {
        faults_.add("handle " + std::to_string(h) + " stopped delivering: round " + std::to_string(round) +
                    "'s frames never reached it");
      } else {
        probes_.fetch_add(1);
      }
    }
  }

  // Frames by hand, and the uptime clock pushed past the idle limit now
  // and then so that running streams stop themselves.
  void stepLoop(stress::WorkerState &me) {
    for (uint64_t i = 1; !stop_.load(); ++i) {
      me.doing = "stepFrames";
      control::stepFrames();
      if (idleRace_ && i % 40 == 0) {
        me.doing = "advanceUptime";
        control::advanceUptime(11'000'000'000ULL);
        idleAdvances_.fetch_add(1);
      }
      me.iterations.fetch_add(1);
      me.doing = "sleeping";
      std::this_thread::sleep_for(1ms);
    }
  }

  Config cfg_{};
  std::array<CGDirectDisplayID, kDisplays> ids_{};
  std::array<std::vector<uint8_t>, kDisplays> expected_;
  std::array<Slot, kStreams> slots_{};
  stress::ProtocolLock protocol_;
  std::atomic<bool> stop_{false};
  bool idleRace_ = false;
  Faults faults_;
  std::atomic<uint64_t> rawChecked_{0}, picturesChecked_{0}, idleAdvances_{0}, probes_{0};
  macshim_test::LiveCounts baseline_;
};

TEST_P(Stress, EverythingAtOnceOnSeveralDisplays) {
  idleRace_ = GetParam() == IdleStops::RacingRestarts;
  // A stop that takes a while, as a window-server round trip can: restarts
  // then meet idle stops still under way.
  if (idleRace_) control::delayCall("CGDisplayStreamStop", 3);
  ASSERT_EQ(CaptureDisplayRegisterReconfigurationCallback(countNotice), 0);
  (void)reconfigurationNotices;

  std::vector<std::unique_ptr<stress::WorkerState>> states;
  auto worker = [&](const std::string &name) -> stress::WorkerState & {
    states.push_back(std::make_unique<stress::WorkerState>(name));
    return *states.back();
  };
  std::vector<stress::WorkerState *> captureStates;
  for (int h = 0; h < kStreams; ++h) captureStates.push_back(&worker("capture " + std::to_string(h)));
  stress::WorkerState &shot0 = worker("screenshot 0");
  stress::WorkerState &shot1 = worker("screenshot 1");
  stress::WorkerState &params = worker("parameters");
  stress::WorkerState &queries = worker("queries+input");
  stress::WorkerState &stepper = worker("frame stepper");
  stress::WorkerState &cycler = worker("create/destroy");
  std::vector<stress::WorkerState *> all;
  for (auto &s : states) all.push_back(s.get());
  stress::Watchdog watchdog(cfg_.watchdog, all);

  {
    std::lock_guard<stress::ProtocolLock> hold(protocol_);
    createAll(0);
  }
  std::vector<std::thread> threads;
  for (int h = 0; h < kStreams; ++h)
    threads.emplace_back([this, h, &captureStates] { captureLoop(h, *captureStates[h]); });
  threads.emplace_back([this, &shot0] { screenshotLoop(11, shot0); });
  threads.emplace_back([this, &shot1] { screenshotLoop(23, shot1); });
  threads.emplace_back([this, &params] { parameterLoop(params); });
  threads.emplace_back([this, &queries] { queryLoop(queries); });
  threads.emplace_back([this, &stepper] { stepLoop(stepper); });

  const auto runEnd = std::chrono::steady_clock::now() + cfg_.runLimit;
  // Until every capture thread has made `ticks` more ticks (or the round's
  // time is up: a slow machine only makes the run shorter).
  auto waitTicks = [&](int ticks) {
    cycler.doing = "waiting for capture ticks";
    std::vector<uint64_t> start;
    for (auto *s : captureStates) start.push_back(s->iterations.load());
    const auto roundEnd = std::min(runEnd, std::chrono::steady_clock::now() + cfg_.roundLimit);
    macshim_test::eventually(
        [&] {
          for (int h = 0; h < kStreams; ++h) {
            if (captureStates[h]->iterations.load() < start[h] + uint64_t(ticks)) return false;
          }
          return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(roundEnd - std::chrono::steady_clock::now()));
  };
  int cycles = 0;
  for (int round = 1; round <= cfg_.rounds && std::chrono::steady_clock::now() < runEnd; ++round) {
    waitTicks(cfg_.ticksPerRound / 2);
    if (!idleRace_) {
      cycler.doing = "waiting for the exclusive lock (idle)";
      std::lock_guard<stress::ProtocolLock> hold(protocol_);
      cycler.doing = "idle stops";
      control::advanceUptime(11'000'000'000ULL);
      idleAdvances_.fetch_add(1);
      control::stepFrames();
      control::waitForAllStreams();
      control::waitForAllStreams();
      for (const control::StreamInfo &info : control::streams()) {
        if (info.running) faults_.add("a stream still runs after an idle period");
      }
    }
    waitTicks(cfg_.ticksPerRound - cfg_.ticksPerRound / 2);
    cycler.doing = "waiting for the exclusive lock";
    std::lock_guard<stress::ProtocolLock> hold(protocol_);
    cycler.doing = "probing delivery";
    probeDelivery(round);
    cycler.doing = "destroy all";
    destroyAll();
    cycler.doing = "create all";
    createAll(round);
    ++cycles;
    cycler.iterations.fetch_add(1);
  }
  cycler.doing = "stopping the workers";
  stop_ = true;
  for (std::thread &t : threads) t.join();
  cycler.doing = "final destroy";
  {
    std::lock_guard<stress::ProtocolLock> hold(protocol_);
    destroyAll();
  }
  cycler.doing = "waiting for streams and notices";
  EXPECT_TRUE(control::waitForAllStreams());
  EXPECT_TRUE(control::waitForReconfigurationNotices());
  watchdog.disarm();

  uint64_t ticks = 0;
  for (auto *s : captureStates) ticks += s->iterations.load();
  std::printf(
      "stress: %d cycles, %llu capture ticks, %llu raw buffers and %llu decoded pictures checked, "
      "%llu screenshots, %llu parameter changes, %llu query rounds, %llu idle advances, %llu notices\n",
      cycles, (unsigned long long)ticks, (unsigned long long)rawChecked_.load(),
      (unsigned long long)picturesChecked_.load(),
      (unsigned long long)(shot0.iterations.load() + shot1.iterations.load()),
      (unsigned long long)params.iterations.load(), (unsigned long long)queries.iterations.load(),
      (unsigned long long)idleAdvances_.load(), (unsigned long long)gNotices.load());

  EXPECT_EQ(faults_.count(), 0u) << faults_.text();
  EXPECT_GE(cycles, 1);
  // The run must have exercised what it claims to.
  EXPECT_GT(rawChecked_.load(), 0u);
  EXPECT_GT(picturesChecked_.load(), 0u);
  EXPECT_GT(gNotices.load(), 0u);
  EXPECT_EQ(probes_.load(), uint64_t(cycles) * kStreams);
}

INSTANTIATE_TEST_SUITE_P(IdleStops, Stress, testing::Values(IdleStops::Serialised, IdleStops::RacingRestarts),
                         [](const testing::TestParamInfo<IdleStops> &p) {
                           return p.param == IdleStops::Serialised ? std::string("Serialised")
                                                                   : std::string("RacingRestarts");
                         });

}  // namespace
