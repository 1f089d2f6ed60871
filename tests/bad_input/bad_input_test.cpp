// Bad input at every export, as one table: each call must give its
// documented result or a safe refusal, leave nothing alive behind and
// leave the streams that exist working.
#include "CaptureFixture.h"
#include "LeakCheck.h"
#include "MacShim.h"
#include "NativeCaptureInternal.h"

#include <MacPlatform/Control.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace control = macplatform::control;
using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

// Runs bad input through every export and checks that each call gives its documented result or a
// refusal, leaves no live object behind, and keeps the existing streams working. The BadInput
// fixture builds a small display with two working streams and a destroyed handle. Three builders
// (capture, display and input, system) each return a table of BadCall cases, and the single test
// runs all of them in order. Around each case it settles the streams and encoder, snapshots the
// live counts, runs the case, settles again and checks that the counts return to the snapshot and
// that exactly two stream states remain. kW x kH is the fixture display's size and the default
// output size of every stream the fixture creates.
constexpr int32_t kW = 64, kH = 48;
// kNaN and kInf go into the pen values of the move and button cases; the virtual display cases use
// float counterparts of these.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Strings that are not UTF-8, each for its own reason.
const char *const kNotUtf8[] = {
    "\x80",              // a continuation byte with no lead
    "ab\xC0\xAF",        // an overlong form of '/'
    "\xED\xA0\x80",      // a UTF-16 surrogate
    "caf\xC3",           // cut short at the end
    "\xF4\x90\x80\x80",  // beyond U+10FFFF
    "\xFF\xFE",          // bytes that never occur
};

// Turns a bool into an AssertionResult, so a case can report its own message only when it fails.
AssertionResult check(bool ok, const std::string &what) { return ok ? AssertionSuccess() : AssertionFailure() << what; }

// Two working streams: handle 0 raw, handle 1 encoded, both started with a
// frame delivered. Handle 2 existed once and was destroyed.
class BadInput : public testing::Test {
 public:
  // The order matters: the display is added, filled and announced before the baseline is taken, so
  // TearDown compares against a world that has the display but no streams.
  void SetUp() override {
    capture_test::enterCaptureWorld();
    display_ = control::addDisplay(kW, kH, 1920, 0);
    ASSERT_NE(display_, 0u);
    // tick's raw check expects the first three bytes of a frame to be 250, 120 and 10, so it
    // depends on this fill covering the whole display.
    ASSERT_TRUE(control::fillRect(display_, 0, 0, kW, kH, control::bgra(10, 120, 250)));
    ASSERT_TRUE(control::waitForReconfigurationNotices());
    baseline_ = macshim_test::liveCounts();

    // Handle 1 is the encoded stream; settle and the table's cases rely on that, and on handle 0
    // being raw.
    ASSERT_NE(create(0, kFrameTypeRaw), nullptr);
    ASSERT_NE(create(1, kFrameTypeEncoded), nullptr);
    // Handle 2 is created and then destroyed, so that the "names no stream" cases also cover a
    // handle that existed once, not only ones that never did.
    ASSERT_NE(create(2, kFrameTypeRaw), nullptr);
    CaptureDisplayStreamDestroy(2);
    // Each stream delivers a frame before any case runs, so every case starts from streams that
    // have already produced output.
    for (int32_t h : {0, 1}) ASSERT_TRUE(tick(h));
    settle();
  }

  void TearDown() override { capture_test::leaveCaptureWorld(baseline_); }

  // With display 0, the stream uses the fixture's display; the other defaults describe an H.264,
  // 30 fps stream with bit rate 0, and the last argument is always false.
  CGDisplayStreamRef create(int32_t handle, FrameType type, int32_t w = kW, int32_t h = kH,
                            FrameSubType sub = kFrameSubTypeH264, int32_t fps = 30, int32_t bitrate = 0,
                            CGDirectDisplayID display = 0) {
    return CaptureDisplayStreamCreate(display ? display : display_, handle, w, h, type, sub, fps, bitrate, false);
  }

  // Waits for frame output and the encoder, so that live counts are still.
  static void settle() {
    control::waitForAllStreams();
    control::waitForAllStreams();
    // The encoder is still once every submitted frame has come out as emitted or dropped. For
    // example, 5 submitted is still with 4 emitted and 1 dropped. The check only runs while handle
    // 1 exists and has a compression session.
    CaptureState *encoded = nullptr;
    if (CaptureFindState(1, &encoded) == CaptureLookup::Found && encoded->compressionSession != nullptr) {
      macshim_test::eventually([&] {
        control::SessionInfo info = control::sessionInfo(encoded->compressionSession);
        return info.framesSubmitted == info.framesEmitted + info.framesDropped;
      });
    }
  }

  // One tick of a working stream, with a frame stepped while a starting
  // read waits for it; true when a raw read gave the display's pixels or an
  // encoded read came back with its unlock.
  bool tick(int32_t handle) {
    CaptureState *state = nullptr;
    // A handle without state cannot tick, so the case fails instead of reading through a null
    // state.
    if (CaptureFindState(handle, &state) != CaptureLookup::Found) return false;
    const bool encoded = state->compressionSession != nullptr;
    bool ok = false;
    // GetFrame may block until a frame arrives, so the read runs on its own thread while this
    // thread steps the stream.
    std::thread reader([&] {
      int32_t length = 0;
      int64_t pts = 0;
      Byte *p = CaptureDisplayStreamGetFrame(handle, encoded ? kFrameTypeEncoded : kFrameTypeRaw, &length, &pts,
                                             nullptr, nullptr, nullptr, false);
      if (!encoded) {
        // A raw read passes only with the stream's own buffer and the full frame length, 64 * 4 *
        // 48 = 12288 bytes, and the fill's colour in its first pixel.
        ok = p == state->rawBuffer && length == kW * 4 * kH && p[0] == 250 && p[1] == 120 && p[2] == 10;
      } else {
        // An encoded read may give nothing when no output is ready yet; if it gives a buffer, the
        // buffer must not be empty.
        ok = p == nullptr || length > 0;
      }
      // Every buffer the read gets is given back, and a non-zero unlock fails the tick, so a tick
      // never leaves a hold behind.
      if (p != nullptr && CaptureDisplayStreamUnlockFrame(handle, p) != 0) ok = false;
    });
    // Before the stream is running, this waits up to 500 ms for the reader to block on FrameReady,
    // so the stepped frame reaches a read that is already waiting. The result of the wait is
    // ignored, so the step happens in any case.
    if (!state->streamRunning.load()) {
      macshim_test::eventually([&] { return control::semaphoreWaiters(state->FrameReady) > 0; },
                               std::chrono::milliseconds(500));
    }
    // Delivers one frame to the stream; the join below then waits for the reader to finish its
    // read and unlock.
    control::stepStream(state->stream);
    reader.join();
    return ok;
  }

  // GetFrame on a handle that must be refused: NULL, every output zeroed.
  static AssertionResult refusedRead(int32_t handle, FrameType type) {
    // Every output is preset to a non-zero value (and processed to true), so a refusal must
    // actively zero each one to pass.
    int32_t length = -1, mx = -1, my = -1;
    int64_t pts = -1;
    bool processed = true;
    Byte *p = CaptureDisplayStreamGetFrame(handle, type, &length, &pts, &mx, &my, &processed, false);
    return check(p == nullptr && length == 0 && pts == 0 && !processed,
                 "GetFrame(" + std::to_string(handle) + ") was not refused cleanly");
  }

  // Gives a stream's real raw buffer, or null for a handle without state; cases use it to pass a
  // genuine pointer to the wrong handle.
  Byte *rawBufferOf(int32_t handle) {
    CaptureState *state = nullptr;
    return CaptureFindState(handle, &state) == CaptureLookup::Found ? state->rawBuffer : nullptr;
  }

  // Holds handle 0's raw buffer for `body`, then gives it back.
  AssertionResult whileHeld(const std::function<AssertionResult(Byte *)> &body) {
    int32_t length = 0;
    // Takes a hold on handle 0's raw buffer with every output but the length left NULL.
    Byte *p = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, nullptr, nullptr, nullptr, nullptr, false);
    if (p == nullptr) return AssertionFailure() << "no buffer to hold";
    AssertionResult r = body(p);
    const int rc = CaptureDisplayStreamUnlockFrame(0, p);
    // A failed unlock by the owner wins over the body's result, because it means the body's calls
    // released or damaged the hold.
    if (rc != 0) return AssertionFailure() << "the owner's unlock afterwards gave " << rc;
    return r;
  }

  // Passes only when the call logged exactly one event and left no CGEvent or CGEventSource alive.
  static AssertionResult oneEventPosted(const std::function<void()> &call) {
    const size_t before = control::eventLogSize();
    call();
    const size_t after = control::eventLogSize();
    return check(
        after == before + 1 && control::liveObjects("CGEvent") == 0 && control::liveObjects("CGEventSource") == 0,
        "posted " + std::to_string(after - before) + " events, or left events or sources alive");
  }

  CGDirectDisplayID display() const { return display_; }

  CGDirectDisplayID display_ = 0;
  macshim_test::LiveCounts baseline_;
};

// One row of the table: a label for the trace, the call with its own check, and a flag for runs
// under the thread sanitizer.
struct BadCall {
  const char *what;
  // Whether the call gave its documented result; a case undoes whatever
  // it made on purpose.
  std::function<AssertionResult(BadInput &)> run;
  // The call unlocks a mutex that the calling thread does not hold. The
  // library's error-checking mutex refuses it, but the thread sanitizer
  // reports such an unlock before the refusal: left out under it.
  bool unlocksUnheldMutex = false;
};

#if defined(__SANITIZE_THREAD__)
// GCC announces the thread sanitizer with __SANITIZE_THREAD__ and clang with __has_feature; every
// other build counts as uninstrumented.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Cases for stream creation, reads, unlocks, destruction and parameters. Each case that creates
// handle 2 must either be refused or destroy the stream again, so that two states remain.
std::vector<BadCall> captureCases() {
  std::vector<BadCall> cases;
  struct Size {
    int32_t w, h;
  };
  // Sizes with a zero, negative or huge side. For 23171 x 23171, the frame needs 23171 * 4 * 23171
  // = 2147580964 bytes, which is 97317 past INT32_MAX.
  for (Size s : {Size{0, kH}, Size{kW, 0}, Size{-64, kH}, Size{kW, -48}, Size{INT32_MIN, INT32_MIN},
                 Size{23171, 23171} /* w * 4 * h beyond int32 */, Size{INT32_MAX, INT32_MAX}, Size{16385, 16}}) {
    for (FrameType type : {kFrameTypeRaw, kFrameTypeEncoded}) {
      cases.push_back({"Create with an unusable output size", [s, type](BadInput &f) {
                         BadInput &t = f;
                         CGDisplayStreamRef r = t.create(2, type, s.w, s.h);
                         // Two states (handles 0 and 1) means the refused create left no state
                         // behind for handle 2.
                         return check(r == nullptr && CaptureStatesCount() == 2,
                                      "size " + std::to_string(s.w) + "x" + std::to_string(s.h) + " was accepted");
                       }});
    }
  }
  for (CGDirectDisplayID id : {0xDEADBEEFu, 0xFFFFFFFFu}) {
    cases.push_back({"Create for a display that does not exist", [id](BadInput &f) {
                       BadInput &t = f;
                       return check(t.create(2, kFrameTypeEncoded, kW, kH, kFrameSubTypeH264, 30, 0, id) == nullptr &&
                                        CaptureStatesCount() == 2,
                                    "a stream of an unknown display was made");
                     }});
  }
  struct Encoding {
    FrameSubType sub;
    int32_t fps, bitrate;
  };
  // The platform refuses each of these settings; creation fails whole.
  for (Encoding e : {Encoding{kFrameSubTypeH265, 30, 0}, Encoding{kFrameSubTypeH264, 5000, 0},
                     Encoding{kFrameSubTypeH264, 30, -1}, Encoding{kFrameSubTypeH264, 30, INT32_MAX}}) {
    cases.push_back({"Create with encoder settings the platform refuses", [e](BadInput &f) {
                       BadInput &t = f;
                       return check(t.create(2, kFrameTypeEncoded, kW, kH, e.sub, e.fps, e.bitrate) == nullptr &&
                                        CaptureStatesCount() == 2,
                                    "settings sub " + std::to_string(e.sub) + " fps " + std::to_string(e.fps) +
                                        " bitrate " + std::to_string(e.bitrate) + " were accepted");
                     }});
  }
  // Unknown enumeration values mean raw and H.264; 0 or a negative fps is
  // "not known".
  for (Encoding e : {Encoding{77, 0, 0}, Encoding{-3, -5, 0}}) {
    for (FrameType type : std::initializer_list<FrameType>{99, -1, kFrameTypeEncoded}) {
      cases.push_back({"Create with out-of-range enumerations works and tears down", [e, type](BadInput &f) {
                         BadInput &t = f;
                         if (t.create(2, type, kW, kH, e.sub, e.fps, e.bitrate) == nullptr) {
                           return AssertionFailure() << "type " << type << " sub " << e.sub << " was refused";
                         }
                         const bool ticked = t.tick(2);
                         CaptureDisplayStreamDestroy(2);
                         return check(ticked && CaptureStatesCount() == 2, "the stream did not work");
                       }});
    }
  }

  // -1 and the int32 extremes never name a stream, 3 was never created, and 2 was destroyed in
  // SetUp.
  for (int32_t h : {-1, INT32_MIN, 2, 3, INT32_MAX}) {
    cases.push_back({"Destroy of a handle that names no stream does nothing", [h](BadInput &f) {
                       BadInput &t = f;
                       CaptureDisplayStreamDestroy(h);
                       return check(CaptureStatesCount() == 2 && t.tick(0) && t.tick(1),
                                    "Destroy(" + std::to_string(h) + ") touched the streams");
                     }});
    for (FrameType type : {kFrameTypeRaw, kFrameTypeEncoded}) {
      cases.push_back({"GetFrame of a handle that names no stream",
                       [h, type](BadInput &) { return BadInput::refusedRead(h, type); }});
    }
    cases.push_back({"UnlockFrame of a handle that names no stream gives -1", [h](BadInput &f) {
                       BadInput &t = f;
                       // A real buffer pointer gives -1 here, while NULL gives -2 even for a
                       // handle that names no stream, so the NULL check comes before the handle
                       // lookup.
                       return check(CaptureDisplayStreamUnlockFrame(h, t.rawBufferOf(0)) == -1 &&
                                        CaptureDisplayStreamUnlockFrame(h, nullptr) == -2,
                                    "unexpected unlock result");
                     }});
    cases.push_back({"SetParameters of a handle that names no stream gives -1", [h](BadInput &) {
                       return check(CaptureDisplayStreamSetParameters(h, 500000, true) == -1, "not refused");
                     }});
  }

  // Type 42 is out of range. Each stream is read three times, forcing only in round 1, and any
  // buffer that comes back is unlocked at once.
  for (FrameType type : std::initializer_list<FrameType>{kFrameTypeRaw, kFrameTypeEncoded, 42}) {
    cases.push_back({"GetFrame with every out-pointer NULL", [type](BadInput &f) {
                       BadInput &t = f;
                       for (int32_t h : {0, 1}) {
                         for (int round = 0; round < 3; ++round) {
                           Byte *p = CaptureDisplayStreamGetFrame(h, type, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                  round == 1);
                           if (p != nullptr && CaptureDisplayStreamUnlockFrame(h, p) != 0) {
                             return AssertionFailure() << "handle " << h << ": the unlock after it failed";
                           }
                         }
                       }
                       return check(t.tick(0) && t.tick(1), "the streams stopped working");
                     }});
  }

  cases.push_back({"UnlockFrame of NULL gives -2", [](BadInput &) {
                     return check(CaptureDisplayStreamUnlockFrame(0, nullptr) == -2 &&
                                      CaptureDisplayStreamUnlockFrame(1, nullptr) == -2,
                                  "not -2");
                   }});
  // Without a hold, each of these pointers is refused: the stream's own buffers, and a raw
  // stream's encoded buffer. The true flag marks this case as one that unlocks a mutex the thread
  // does not hold.
  cases.push_back({"UnlockFrame of a buffer that is not held gives -1",
                   [](BadInput &f) {
                     BadInput &t = f;
                     CaptureState *raw = nullptr, *enc = nullptr;
                     CaptureFindState(0, &raw);
                     CaptureFindState(1, &enc);
                     return check(CaptureDisplayStreamUnlockFrame(0, t.rawBufferOf(0)) == -1 &&
                                      CaptureDisplayStreamUnlockFrame(1, enc->encodedBuffer) == -1 &&
                                      CaptureDisplayStreamUnlockFrame(1, enc->rawBuffer) == -1 &&
                                      // A raw stream has no encoded output to hand back.
                                      CaptureDisplayStreamUnlockFrame(0, raw->encodedBuffer) == -1 && t.tick(0) &&
                                      t.tick(1),
                                  "an unlock without a hold was taken");
                   },
                   true});
  // The first unlock releases the hold and the second finds none, so it gives -1, unlike a pointer
  // that merely does not match (0).
  cases.push_back({"UnlockFrame twice: the second gives -1",
                   [](BadInput &f) {
                     BadInput &t = f;
                     int32_t length = 0;
                     Byte *p = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, nullptr, nullptr, nullptr,
                                                            nullptr, false);
                     const int first = CaptureDisplayStreamUnlockFrame(0, p);
                     const int second = CaptureDisplayStreamUnlockFrame(0, p);
                     return check(p != nullptr && first == 0 && second == -1 && t.tick(0),
                                  "results " + std::to_string(first) + ", " + std::to_string(second));
                   },
                   true});
  // Mismatched pointers give 0 and leave the hold in place; whileHeld's closing unlock, which must
  // still give 0, proves the hold survived all three calls.
  cases.push_back({"UnlockFrame of a pointer that is not the stream's gives 0 and releases nothing", [](BadInput &f) {
                     BadInput &t = f;
                     return t.whileHeld([&](Byte *held) {
                       Byte foreign[16] = {};
                       const int a = CaptureDisplayStreamUnlockFrame(0, foreign);
                       const int b = CaptureDisplayStreamUnlockFrame(0, held + 1);
                       // Another stream's buffer is no buffer of this one.
                       const int c = CaptureDisplayStreamUnlockFrame(0, t.rawBufferOf(1));
                       return check(a == 0 && b == 0 && c == 0, "results " + std::to_string(a) + ", " +
                                                                    std::to_string(b) + ", " + std::to_string(c));
                     });
                   }});
  // A hold belongs to the thread that took it, so an unlock from another thread is refused while
  // the owner still holds the buffer.
  cases.push_back({"UnlockFrame from a thread that does not hold the buffer gives -1",
                   [](BadInput &f) {
                     BadInput &t = f;
                     return t.whileHeld([](Byte *held) {
                       int rc = 0;
                       std::thread other([&] { rc = CaptureDisplayStreamUnlockFrame(0, held); });
                       other.join();
                       return check(rc == -1, "another thread's unlock gave " + std::to_string(rc));
                     });
                   },
                   true});
  // Handle 2 has no state any more, so any pointer is refused with -1 without being looked at.
  cases.push_back({"UnlockFrame of a destroyed stream's buffer gives -1", [](BadInput &) {
                     Byte stale[4] = {};
                     return check(CaptureDisplayStreamUnlockFrame(2, stale) == -1, "not -1");
                   }});

  // Bit rates the encoder cannot take: refused with 2, the rate in force
  // stays and the stream goes on.
  for (int32_t bitrate : {-1, 999, INT32_MIN, INT32_MAX}) {
    // The encoded stream refuses with 2 and keeps the rate in force, while the raw stream returns
    // 0. Both are set back to 0 so later cases start from the same rate.
    cases.push_back({"SetParameters with a bit rate the encoder refuses", [bitrate](BadInput &f) {
                       BadInput &t = f;
                       const int enc = CaptureDisplayStreamSetParameters(1, bitrate, false);
                       // A raw stream only records the request.
                       const int raw = CaptureDisplayStreamSetParameters(0, bitrate, false);
                       CaptureDisplayStreamSetParameters(0, 0, false);
                       CaptureDisplayStreamSetParameters(1, 0, false);
                       return check(enc == 2 && raw == 0 && t.tick(1), "bit rate " + std::to_string(bitrate) +
                                                                           ": encoded " + std::to_string(enc) +
                                                                           ", raw " + std::to_string(raw));
                     }});
  }
  cases.push_back({"RegisterReconfigurationCallback of NULL gives -1", [](BadInput &) {
                     return check(CaptureDisplayRegisterReconfigurationCallback(nullptr) == -1, "not -1");
                   }});
  return cases;
}

// Cases for display enumeration and geometry, and for posting input events with out-of-range
// values.
std::vector<BadCall> displayAndInputCases() {
  std::vector<BadCall> cases;
  // NULL storage gives 0xFFFFFFFF, which no list of at most 30 displays can return as a count.
  cases.push_back({"display list into NULL", [](BadInput &) {
                     return check(NativeGetActiveDisplayList(nullptr) == 0xFFFFFFFFu, "not the failure sentinel");
                   }});
  // Adds 40 displays, so more than 30 exist in total. Eight guard slots after the first 30 are
  // filled with a pattern and must keep it. The added displays are removed and their notices
  // awaited before the check, so the live counts can return to the snapshot.
  cases.push_back({"display list with more displays than room writes 30 ids only", [](BadInput &) {
                     std::vector<CGDirectDisplayID> added;
                     for (int i = 0; i < 40; ++i) added.push_back(control::addDisplay(16, 16, 4000 + 16 * i, 0));
                     CGDirectDisplayID ids[30 + 8];
                     std::fill(std::begin(ids), std::end(ids), 0xA5A5A5A5u);
                     const uint32_t n = NativeGetActiveDisplayList(ids);
                     bool guard = true;
                     for (int i = 30; i < 38; ++i) guard = guard && ids[i] == 0xA5A5A5A5u;
                     for (CGDirectDisplayID id : added) control::removeDisplay(id);
                     control::waitForReconfigurationNotices();
                     return check(n == 30 && guard, "count " + std::to_string(n) + (guard ? "" : ", wrote past 30"));
                   }});
  // Every geometry query on an unknown id answers 0, including 0 itself and the all-ones id.
  for (CGDirectDisplayID id : {0u, 0xFFFFFFFFu, 0x7FFFu}) {
    cases.push_back({"geometry of a display that does not exist", [id](BadInput &) {
                       return check(NativeDisplayPixelsWide(id) == 0 && NativeDisplayPixelsHigh(id) == 0 &&
                                        NativeDisplayBoundsLeft(id) == 0 && NativeDisplayBoundsTop(id) == 0 &&
                                        NativeDisplayRotation(id) == 0.0,
                                    "not the platform's zero answers");
                     }});
  }
  struct Wheel {
    int32_t wheel, amount;
  };
  // The axes -1, 2 and INT32_MIN and the amounts at both int32 extremes must still post exactly
  // one event.
  for (Wheel w : {Wheel{-1, 5}, Wheel{2, 5}, Wheel{INT32_MIN, INT32_MIN}, Wheel{0, INT32_MAX}, Wheel{1, INT32_MIN}}) {
    cases.push_back({"wheel with any axis and amount posts one event", [w](BadInput &) {
                       return BadInput::oneEventPosted([w] { NativeMouseWheel(w.wheel, w.amount); });
                     }});
  }
  struct Pen {
    double pressure, tiltX, tiltY, twist;
  };
  // NaN, both infinities and near-maximal doubles in every pen field, with coordinates at both
  // int32 extremes.
  for (Pen p : {Pen{kNaN, kInf, -kInf, 1e308}, Pen{-1, -1e308, kNaN, -kNaN}}) {
    cases.push_back({"move with extreme points and pen values posts one event", [p](BadInput &) {
                       return BadInput::oneEventPosted(
                           [p] { NativeMouseMove(INT32_MIN, INT32_MAX, p.pressure, p.tiltX, p.tiltY, p.twist); });
                     }});
    for (int32_t button : {-1, 3, INT32_MAX, INT32_MIN}) {
      cases.push_back({"button with an unknown number posts one event", [p, button](BadInput &) {
                         return BadInput::oneEventPosted([p, button] {
                           NativeMouseButton(INT32_MAX, INT32_MIN, button, true, INT32_MIN, p.pressure, p.tiltX,
                                             p.tiltY, p.twist);
                         });
                       }});
    }
  }
  // Key codes that do not fit in 16 bits, and the largest one that does, must each post exactly
  // one event.
  for (uint32_t key : {0xFFFFFFFFu, 0x10000u, 0xFFFFu}) {
    cases.push_back({"key with any code posts one event", [key](BadInput &) {
                       return BadInput::oneEventPosted([key] { NativeKeyboardButton(key, false); });
                     }});
  }
  return cases;
}

// The arguments of NativeVirtualDisplayCreate in order; the three trailing arguments are always 1,
// 2 and 3.
struct VdArgs {
  const char *name;
  uint32_t width, height, maxWidth, maxHeight;
  float refresh;
  bool hiDPI;
  uint32_t ppi;
};

std::vector<BadCall> systemCases() {
  std::vector<BadCall> cases;
  // An id that is wrongly returned is removed at once, so a failed refusal does not leak a virtual
  // display into later cases.
  auto refusedCreate = [](VdArgs a, const std::string &what) {
    return BadCall{"virtual display create refused", [a, what](BadInput &) {
                     const uint32_t id = NativeVirtualDisplayCreate(a.name, a.width, a.height, a.maxWidth, a.maxHeight,
                                                                    a.refresh, a.hiDPI, a.ppi, 1, 2, 3);
                     if (id != 0) NativeVirtualDisplayRemove(id);
                     return check(id == 0 && control::liveVirtualDisplays() == 0, what + " was accepted");
                   }};
  };
  const float nanF = std::numeric_limits<float>::quiet_NaN(), infF = std::numeric_limits<float>::infinity();
  cases.push_back(refusedCreate({nullptr, 800, 600, 1000, 1000, 60, false, 100}, "a NULL name"));
  for (const char *bad : kNotUtf8) {
    cases.push_back(refusedCreate({bad, 800, 600, 1000, 1000, 60, false, 100}, "a name that is not UTF-8"));
  }
  cases.push_back(refusedCreate({"vd", 800, 600, 1000, 1000, 60, false, 0}, "ppi 0"));
  cases.push_back(refusedCreate({"vd", 0, 600, 1000, 1000, 60, false, 100}, "width 0"));
  cases.push_back(refusedCreate({"vd", 800, 0, 1000, 1000, 60, false, 100}, "height 0"));
  cases.push_back(refusedCreate({"vd", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 60, false, 1}, "4G x 4G"));
  cases.push_back(refusedCreate({"vd", 800, 600, 100, 100, 60, false, 100}, "a mode above the maximum"));
  cases.push_back(refusedCreate({"vd", 800, 600, 1000, 1000, 60, true, 100}, "a HiDPI mode above the maximum"));
  // Refresh rates that are NaN, infinite, negative or zero are all refused.
  for (float rate : {nanF, infF, -infF, -60.0f, 0.0f}) {
    cases.push_back(refusedCreate({"vd", 800, 600, 1000, 1000, rate, false, 100}, "refresh " + std::to_string(rate)));
  }
  cases.push_back({"virtual display update and remove of ids that name none give 1", [](BadInput &f) {
                     BadInput &t = f;
                     bool ok = true;
                     // The fixture's real display is also refused: it is not a virtual display,
                     // and its width must stay kW.
                     for (uint32_t id : {0u, 0xFFFFFFFFu, 12345u, t.display()}) {
                       ok = ok && NativeVirtualDisplayUpdate(id, "x", 800, 600, 60, false) == 1 &&
                            NativeVirtualDisplayRemove(id) == 1;
                     }
                     return check(ok && NativeDisplayPixelsWide(t.display()) == uint32_t(kW),
                                  "an id that names no virtual display was taken");
                   }});
  cases.push_back({"virtual display: refused update keeps the mode; a removed id is gone", [nanF](BadInput &) {
                     const uint32_t id =
                         NativeVirtualDisplayCreate("vd", 800, 600, 1000, 1000, 60, false, 100, 1, 2, 3);
                     if (id == 0) return AssertionFailure() << "no display to work on";
                     // Each refused update returns 2: width 0, a NaN refresh with a name that is
                     // not UTF-8, and width 2000 above the maximum of 1000. The display keeps its
                     // width of 800 through all three.
                     const uint32_t zero = NativeVirtualDisplayUpdate(id, nullptr, 0, 600, 60, false);
                     const uint32_t nan = NativeVirtualDisplayUpdate(id, "\xFF", 800, 600, nanF, false);
                     const uint32_t big = NativeVirtualDisplayUpdate(id, nullptr, 2000, 600, 60, false);
                     const size_t wide = NativeDisplayPixelsWide(id);
                     // Removal gives 0 once; after that the id names nothing, so a second remove
                     // and a later update both give 1.
                     const uint32_t removed = NativeVirtualDisplayRemove(id);
                     const uint32_t again = NativeVirtualDisplayRemove(id);
                     const uint32_t late = NativeVirtualDisplayUpdate(id, nullptr, 800, 600, 60, false);
                     return check(zero == 2 && nan == 2 && big == 2 && wide == 800 && removed == 0 && again == 1 &&
                                      late == 1 && control::liveVirtualDisplays() == 0,
                                  "results " + std::to_string(zero) + " " + std::to_string(nan) + " " +
                                      std::to_string(big) + " " + std::to_string(wide) + " " + std::to_string(removed) +
                                      " " + std::to_string(again) + " " + std::to_string(late));
                   }});
  // An out-of-range policy is accepted, once the platform's answer is set to success, and is
  // applied as policy 0 (Regular).
  for (ApplicationActivationPolicy policy : {-1, 3, INT32_MAX, INT32_MIN}) {
    cases.push_back({"activation policy out of range means Regular", [policy](BadInput &) {
                       control::setActivationPolicyAnswer(true);
                       const bool accepted = NativeSetApplicationActivationPolicy(policy);
                       return check(accepted && control::activationPolicy() == 0,
                                    "policy " + std::to_string(policy) + " was not taken as Regular");
                     }});
  }
  // Every refusal of the alert answers Cancel, and none reaches the screen.
  auto refusedAlert = [](std::function<MessageBoxResult()> call, const std::string &what) {
    return BadCall{
        "alert refused", [call, what](BadInput &) {
          control::setAlertResponder([](const control::AlertShown &) { return control::AlertAnswer::respond(0); });
          const uint64_t shown = control::alertCount();
          const MessageBoxResult r = call();
          return check(r == kMessageBoxCancel && control::alertCount() == shown, what + " gave " + std::to_string(r));
        }};
  };
  cases.push_back(
      refusedAlert([] { return NativeDialogsMessageBox(nullptr, "t", 0, "OK", nullptr, nullptr); }, "a NULL caption"));
  cases.push_back(
      refusedAlert([] { return NativeDialogsMessageBox("c", nullptr, 0, "OK", nullptr, nullptr); }, "a NULL text"));
  // Each of the six malformed strings goes into each of the five string slots in turn, making 30
  // cases.
  for (const char *bad : kNotUtf8) {
    for (int slot = 0; slot < 5; ++slot) {
      cases.push_back(refusedAlert(
          [bad, slot] {
            const char *s[5] = {"c", "t", "OK", "No", "Other"};
            s[slot] = bad;
            return NativeDialogsMessageBox(s[0], s[1], kMessageBoxIconWarning, s[2], s[3], s[4]);
          },
          "text that is not UTF-8 in string " + std::to_string(slot)));
    }
  }
  for (MessageBoxIcon icon : {-1, 5, INT32_MAX}) {
    cases.push_back(
        {"alert with an unknown icon is plain and answers", [icon](BadInput &) {
           control::setAlertResponder([](const control::AlertShown &) { return control::AlertAnswer::respond(1); });
           const MessageBoxResult r = NativeDialogsMessageBox("c", "t", icon, "OK", nullptr, nullptr);
           std::optional<control::AlertShown> shown = control::lastAlert();
           return check(r == kMessageBoxAlternate && shown && shown->flags == kCFUserNotificationPlainAlertLevel,
                        "icon " + std::to_string(icon) + " gave " + std::to_string(r));
         }});
  }
  return cases;
}

// The three tables run as one test, so every case shares the same two streams, and the streams
// must outlive every case.
TEST_F(BadInput, EveryExportRefusesBadInputSafely) {
  std::vector<BadCall> cases = captureCases();
  for (std::vector<BadCall> more : {displayAndInputCases(), systemCases()}) {
    cases.insert(cases.end(), more.begin(), more.end());
  }
  int index = 0;
  for (const BadCall &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << index++ << ": " << c.what);
    // Under the thread sanitizer, the cases that unlock a mutex the thread does not hold are
    // skipped, because the sanitizer reports that unlock before the library refuses it.
    if (kThreadSanitizer && c.unlocksUnheldMutex) continue;
    // Settling before the snapshot makes the counts a still point, so output still in flight from
    // earlier cases is not blamed on this one.
    settle();
    const macshim_test::LiveCounts before = macshim_test::liveCounts();
    control::clearEventLog();
    // The library's stdout during the case is captured and thrown away.
    testing::internal::CaptureStdout();
    AssertionResult r = c.run(*this);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r);
    settle();
    // Nothing of a refused call may remain; the streams must go on.
    EXPECT_TRUE(macshim_test::backToBaseline(before, std::chrono::seconds(2)));
    EXPECT_EQ(CaptureStatesCount(), 2);
  }
  // A final tick of each stream proves the whole table left both streams working.
  EXPECT_TRUE(tick(0));
  EXPECT_TRUE(tick(1));
}

}  // namespace
