// The encoder's output function and the take, fed with samples made by hand
// so that every byte of the pending output can be checked.

#include "CaptureEncoder.h"
#include "ErrorLines.h"
#include "LeakCheck.h"

#include <MacPlatform/Control.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace ctl = macplatform::control;
using Bytes = std::vector<uint8_t>;
using capture_test::errorLinePattern;
using capture_test::maskLines;

// Fill value for every byte past the usable capacity; any write beyond bufferSize changes one of
// them and CanariesIntact then fails.
constexpr uint8_t kCanary = 0xA5;
// Number of canary bytes kept after the usable capacity in storage_.
constexpr size_t kGuardBytes = 32;

// Default parameter sets of every sample's format description; a key frame's output puts each
// after a 4-byte start code, so it is 10 + 4 + 4 + 4 = 22 bytes longer than the sample.
const Bytes kSps10 = {0x67, 0x4D, 0x00, 0x1F, 0xAB, 0x40, 0x50, 0x1E, 0xC8, 0x80};
const Bytes kPps4 = {0x68, 0xEE, 0x3C, 0x80};
// Length-prefixed sample of 13 bytes: a prefix of 2 with two bytes, then a prefix of 3 with three
// bytes.
const Bytes kSample13 = {0x00, 0x00, 0x00, 0x02, 0x06, 0x05, 0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84};
// The same 13 bytes with each prefix turned into 0,0,0,1; the conversion keeps the size, so a
// non-key sample of n bytes yields exactly n.
const Bytes kAnnexB13 = {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};

// Joins the parts in order; used to build the expected key-frame output of start code, parameter
// set, start code, parameter set, sample.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One NAL unit of `total` bytes, prefix included.
Bytes NalOfSize(size_t total, uint8_t fill = 0x41) {
  // The prefix counts only the bytes after it, written big-endian: NalOfSize(400) stores 396 as 00
  // 00 01 8C; total must be at least 4.
  Bytes out(total, fill);
  const uint32_t length = uint32_t(total - 4);
  out[0] = uint8_t(length >> 24);
  out[1] = uint8_t(length >> 16);
  out[2] = uint8_t(length >> 8);
  out[3] = uint8_t(length);
  return out;
}

// Replaces only the first prefix, so it matches the encoder's output only for a single-unit sample
// such as one from NalOfSize.
Bytes AsAnnexB(Bytes nal) {
  nal[0] = nal[1] = nal[2] = 0;
  nal[3] = 1;
  return nal;
}

// A sample to deliver; by default it is not a key frame (NotSyncTrue), carries both parameter sets
// and copies without error.
struct Unit {
  Bytes data;
  ctl::Attachments attachments = ctl::Attachments::NotSyncTrue;
  int64_t pts = 0;
  std::vector<Bytes> parameterSets = {kSps10, kPps4};
  // With failCopy set, the sample's data copy fails with copyStatus instead of returning bytes.
  bool failCopy = false;
  OSStatus copyStatus = kCMBlockBufferBadPointerParameterErr;
};

// What one take returns: a copy of the pending bytes and the time handed out with them.
struct Taken {
  Bytes bytes;
  int64_t time = 0;
};

// A record with only what the output side reads: the buffer (followed by
// canary bytes that must survive every call), its capacity, the lock and
// the display.
class EncoderOutput : public testing::Test {
 protected:
  // The lock is made error-checking so that a relock by the holding thread returns EDEADLK at once
  // instead of blocking, which the lock tests use to see both sides from one thread.
  void SetUp() override {
    ctl::reset();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    ASSERT_EQ(pthread_mutex_init(&state_.EncodeLock, &attr), 0);
    pthread_mutexattr_destroy(&attr);
    // Marks the lock as initialised, so the lock is treated as ready only after pthread_mutex_init
    // succeeded.
    state_.encodeLockReady = true;
    // The display value is printed in hex in the error lines, as (0x001A2B3C).
    state_.display = 0x1A2B3C;
    SetCapacity(256);
  }
  // Runs after every test, so a stray write in any test, including ones that resized the buffer,
  // is caught here.
  void TearDown() override {
    EXPECT_TRUE(CanariesIntact());
    pthread_mutex_destroy(&state_.EncodeLock);
  }

  // Reallocates storage_ as capacity plus guard bytes, all canaries, and points the record at the
  // new data, since assign may move it; bufferSize and encodedCapacity both get the capacity and
  // nothing is left pending.
  void SetCapacity(size_t capacity) {
    storage_.assign(capacity + kGuardBytes, kCanary);
    state_.encodedBuffer = storage_.data();
    state_.bufferSize = int32_t(capacity);
    state_.encodedCapacity = int32_t(capacity);
    state_.encodedLength = 0;
  }
  // Scans from the end of the usable capacity to the end of storage_; the usable bytes themselves
  // may hold anything.
  bool CanariesIntact() const {
    for (size_t i = size_t(state_.bufferSize); i < storage_.size(); ++i) {
      if (storage_[i] != kCanary) return false;
    }
    return true;
  }

  // Calls the output function as the encoder would, with a surface that was
  // retained and marked in use for the frame, and checks it comes back.
  void Call(CMSampleBufferRef sample, OSStatus status = 0, VTEncodeInfoFlags flags = 0) {
    // A fresh 4 by 4 surface per call, so counts from one call cannot carry into the next.
    IOSurfaceRef surface = ctl::createSurface(4, 4);
    ASSERT_NE(surface, nullptr);
    // The extra retain and the use count match what the encoder holds for a frame in flight; the
    // output function must undo both.
    CFRetain(surface);
    IOSurfaceIncrementUseCount(surface);
    CaptureDisplayOnCompressedCallback(&state_, surface, status, flags, sample);
    // Both checks hold for every path, including dropped frames, errors and a null sample, so the
    // surface comes back whatever the outcome.
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
    EXPECT_EQ(CFGetRetainCount(surface), 1);
    CFRelease(surface);
  }

  // The format is released here once the sample is made; the caller owns the returned sample and
  // must CFRelease it.
  static CMSampleBufferRef MakeSample(const Unit &unit, bool noDataBuffer = false) {
    CMFormatDescriptionRef format = ctl::createFormatDescription(unit.parameterSets);
    ctl::SampleSpec spec;
    spec.data = unit.data;
    spec.format = format;
    // The time is in nanoseconds; the output side divides it by 100, so a pts of 7700 becomes 77.
    spec.pts = CMTimeMake(unit.pts, 1000000000);
    spec.attachments = unit.attachments;
    spec.noDataBuffer = noDataBuffer;
    spec.failCopy = unit.failCopy;
    spec.copyStatus = unit.copyStatus;
    CMSampleBufferRef sample = ctl::createSampleBuffer(spec);
    if (format != nullptr) CFRelease(format);
    return sample;
  }

  // Full round trip for one ordinary sample: build it, call the output function with status 0 and
  // no flags, then release it.
  void Deliver(const Unit &unit) {
    CMSampleBufferRef sample = MakeSample(unit);
    ASSERT_NE(sample, nullptr);
    Call(sample);
    CFRelease(sample);
  }

  // A take followed at once by the hand-back.
  std::optional<Taken> Take() {
    // Sentinels of -1 show that an empty check writes 0 to both outputs.
    int32_t length = -1;
    int64_t time = -1;
    // With discard false a non-null result comes back with the lock still held and the pending
    // length reset to 0, so the caller must unlock.
    Byte *bytes = CheckEncoderOutput(&state_, &length, &time, false);
    if (bytes == nullptr) {
      EXPECT_EQ(length, 0);
      EXPECT_EQ(time, 0);
      return std::nullopt;
    }
    EXPECT_EQ(bytes, state_.encodedBuffer);
    EXPECT_GT(length, 0);
    // The take resets the pending length while the bytes stay in the buffer, so the next access
    // unit starts at the front.
    EXPECT_EQ(state_.encodedLength.load(), 0);
    Taken taken{Bytes(bytes, bytes + length), time};
    // The hand-back; on an error-checking mutex this fails if the calling thread does not hold the
    // lock.
    EXPECT_EQ(pthread_mutex_unlock(&state_.EncodeLock), 0);
    return taken;
  }

  CaptureState state_;
  // Backing store for encodedBuffer: the capacity followed by kGuardBytes canaries.
  Bytes storage_;
  macshim_test::StrayCallCheck strays_;
};

// Each case is delivered into a buffer of exactly the size it should fill,
// so that a byte too many lands on a canary.
struct ConversionCase {
  const char *name;
  Unit unit;
  Bytes expected;
};

TEST_F(EncoderOutput, AppendsEachSampleAsAnAccessUnitInAnnexBForm) {
  // Each prefix with at least one byte after it becomes a start code, then the walk skips its
  // length; a prefix with nothing after it stays, and a length running past the end, or wrapping a
  // 32-bit position, stops the walk after that prefix was replaced.
  const ConversionCase cases[] = {
      {"length prefixes become start codes", {kSample13}, kAnnexB13},
      {"a 4-byte sample stays as it is", {{0x00, 0x00, 0x00, 0x07}}, {0x00, 0x00, 0x00, 0x07}},
      {"a last prefix with no byte after it stays",
       {{0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x07}},
       {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x07}},
      {"a length past the end ends the walk",
       {{0x00, 0x00, 0x00, 0x02, 0x06, 0x05, 0x00, 0x00, 0x01, 0x00, 0x65, 0x88}},
       {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88}},
      {"the largest length ends the walk",
       {{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03}},
       {0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03}},
      // 5 + 4 + 0xFFFFFFFB wraps to 4 in 32 bits, which would walk back into
      // the sample and overwrite the first NAL unit's byte.
      {"a length that would wrap a 32-bit position",
       {{0x00, 0x00, 0x00, 0x01, 0xAA, 0xFF, 0xFF, 0xFF, 0xFB, 0xBB, 0xCC, 0xDD}},
       {0x00, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x00, 0x00, 0x01, 0xBB, 0xCC, 0xDD}},
      {"a key frame gets its parameter sets first, n + 22 bytes",
       {kSample13, ctl::Attachments::NotSyncFalse},
       Concat({{0, 0, 0, 1}, kSps10, {0, 0, 0, 1}, kPps4, kAnnexB13})},
      {"a first dictionary without NotSync is a key frame",
       {kSample13, ctl::Attachments::NoNotSync},
       Concat({{0, 0, 0, 1}, kSps10, {0, 0, 0, 1}, kPps4, kAnnexB13})},
      {"NotSync true is not a key frame: exactly n bytes", {kSample13, ctl::Attachments::NotSyncTrue}, kAnnexB13},
      {"an empty attachments array is not a key frame", {kSample13, ctl::Attachments::Empty}, kAnnexB13},
      {"no attachments array is not a key frame", {kSample13, ctl::Attachments::Absent}, kAnnexB13},
      {"a key frame without parameter sets adds only its sample",
       {kSample13, ctl::Attachments::NoNotSync, 0, {}},
       kAnnexB13},
  };
  // Each case gets a fresh buffer sized to its expected output, so an overrun lands on the
  // canaries and a short output fails the byte comparison.
  for (const ConversionCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetCapacity(c.expected.size());
    // A successful conversion prints nothing; any diagnostic here means the sample was treated as
    // an error.
    testing::internal::CaptureStdout();
    Deliver(c.unit);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::optional<Taken> taken = Take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->bytes, c.expected);
    EXPECT_TRUE(CanariesIntact());
  }
}

// Two deliveries with no take between them must land one after the other in the same buffer.
TEST_F(EncoderOutput, AccessUnitsGatherUntilTakenAndCarryTheNewestTime) {
  // A key frame at 1'000'000'000'000 ns, so its 13 bytes arrive after 22 bytes of parameter sets.
  const Unit first{kSample13, ctl::Attachments::NotSyncFalse, 1'000'000'000'000};
  const Unit second{{0x00, 0x00, 0x00, 0x01, 0x41}, ctl::Attachments::NotSyncTrue, 1'000'033'333'300};
  Deliver(first);
  Deliver(second);
  std::optional<Taken> taken = Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->bytes, Concat({{0, 0, 0, 1}, kSps10, {0, 0, 0, 1}, kPps4, kAnnexB13, {0, 0, 0, 1, 0x41}}));
  // Only the newest time is kept: 1'000'033'333'300 / 100 = 10'000'333'333.
  EXPECT_EQ(taken->time, 10'000'333'333);
  // The take empties the pending output, so a second take finds nothing and gets 0 length and 0
  // time.
  EXPECT_FALSE(Take().has_value());
}

// The time is in units of 100 ns, truncated as C++ integer division truncates.
TEST_F(EncoderOutput, PresentationTimeIsDividedBy100TowardZero) {
  const struct {
    int64_t pts;
    int64_t expected;
  } cases[] = {{1'234'567'889, 12'345'678}, {-1'234'567'889, -12'345'678}, {89, 0}, {-89, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pts);
    Deliver({kSample13, ctl::Attachments::NotSyncTrue, c.pts});
    // lastEncodedTime is updated by each delivery, before and apart from any take.
    EXPECT_EQ(state_.lastEncodedTime.load(), c.expected);
    std::optional<Taken> taken = Take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->time, c.expected);
  }
}

// The capacity test counts the parameter sets too: 600 bytes pending, then
// an access unit of 400 bytes fills the buffer exactly; 401 empties it.
TEST_F(EncoderOutput, AnAccessUnitThatDoesNotFitEmptiesThePendingOutput) {
  // With 600 bytes pending in a capacity of 1000, 400 more fit; a key frame of 378 bytes also
  // needs 22 for the parameter sets, 378 + 22 = 400.
  const struct {
    const char *name;
    Unit unit;
    bool fits;
  } cases[] = {
      {"sample filling the buffer exactly", {NalOfSize(400)}, true},
      {"sample one byte over", {NalOfSize(401)}, false},
      {"key frame filling it exactly", {NalOfSize(378), ctl::Attachments::NotSyncFalse}, true},
      {"key frame one byte over", {NalOfSize(379), ctl::Attachments::NotSyncFalse}, false},
  };
  // A non-key 600-byte unit whose first prefix becomes a start code and which is otherwise left as
  // it is.
  const Bytes pending = NalOfSize(600, 0x01);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer each case, so an emptying by the previous case cannot affect this one.
    SetCapacity(1000);
    Deliver({pending});
    testing::internal::CaptureStdout();
    Deliver(c.unit);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::optional<Taken> taken = Take();
    // Fitting exactly fills all 1000 bytes with the first 600 unchanged ahead of the new unit.
    if (c.fits) {
      EXPECT_EQ(printed, "");
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->bytes.size(), 1000u);
      EXPECT_EQ(Bytes(taken->bytes.begin(), taken->bytes.begin() + 600), AsAnnexB(pending));
    } else {
      // An overflow prints the buffer-size error with the display in hex and drops the earlier 600
      // bytes too, so the take finds nothing.
      EXPECT_EQ(maskLines(printed),
                std::string(capture_test::kCallbackSig) +
                    " [Line <n>] ERROR: (0x001A2B3C) OnCompressedCallback. Size of buffer too small.\n");
      EXPECT_FALSE(taken.has_value());
      // The next access unit starts afresh at the front of the buffer.
      Deliver({kSample13});
      // After the emptying, the small sample is the only output, at offset 0.
      taken = Take();
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->bytes, kAnnexB13);
    }
  }
}

// Frames that bring no sample leave no trace, but their surface always comes
// back (checked by Call).
TEST_F(EncoderOutput, FramesWithoutUsableOutputAreReleasedSilently) {
  // Each case gives the output function nothing usable: a drop flag, a non-zero status, no sample,
  // or a sample without a data buffer.
  const struct {
    const char *name;
    OSStatus status;
    VTEncodeInfoFlags flags;
    bool nullSample;
    bool noDataBuffer;
  } cases[] = {
      {"dropped frame", 0, kVTEncodeInfo_FrameDropped, false, false},
      {"dropped frame, asynchronous too", 0, kVTEncodeInfo_FrameDropped | kVTEncodeInfo_Asynchronous, false, false},
      {"encoder error", kVTVideoEncoderMalfunctionErr, 0, false, false},
      {"dropped frame without sample", 0, kVTEncodeInfo_FrameDropped, true, false},
      {"no sample", 0, 0, true, false},
      {"sample without data buffer", 0, 0, false, true},
  };
  // A pending unit at 7700 ns, taken as 77, that every case must leave untouched.
  const Unit before{kSample13, ctl::Attachments::NotSyncTrue, 7700};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Deliver(before);
    CMSampleBufferRef sample = nullptr;
    if (!c.nullSample) {
      // A key frame at 990000 ns; if it were appended, the take would carry 22 extra bytes and
      // time 9900.
      sample = MakeSample({kSample13, ctl::Attachments::NotSyncFalse, 990000}, c.noDataBuffer);
      ASSERT_NE(sample, nullptr);
    }
    testing::internal::CaptureStdout();
    Call(sample, c.status, c.flags);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (sample != nullptr) CFRelease(sample);
    // Frames without usable output leave the time at the earlier unit's 77.
    EXPECT_EQ(state_.lastEncodedTime.load(), 77);
    std::optional<Taken> taken = Take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->bytes, kAnnexB13);
    EXPECT_EQ(taken->time, 77);
  }
}

// The failing unit is a key frame, so its parameter sets must be dropped together with its sample,
// not left behind on their own.
TEST_F(EncoderOutput, AFailedCopyDropsTheWholeAccessUnit) {
  Deliver({kSample13, ctl::Attachments::NotSyncTrue, 100});
  Unit failing{kSample13, ctl::Attachments::NotSyncFalse, 200};
  failing.failCopy = true;
  failing.copyStatus = kCMBlockBufferBadLengthParameterErr;
  testing::internal::CaptureStdout();
  Deliver(failing);
  // The copy failure prints its message with the status the fake copy returned.
  EXPECT_EQ(maskLines(testing::internal::GetCapturedStdout()),
            errorLinePattern(capture_test::kCallbackSig, "CMBlockBufferCopyDataBytes failed.",
                             kCMBlockBufferBadLengthParameterErr));
  Deliver({{0x00, 0x00, 0x00, 0x01, 0x41}, ctl::Attachments::NotSyncTrue, 300});
  std::optional<Taken> taken = Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->bytes, Concat({kAnnexB13, {0, 0, 0, 1, 0x41}}));
  // The time comes from the last delivery: 300 / 100 = 3.
  EXPECT_EQ(taken->time, 3);
}

// The lock is error-checking: a lock attempt by the thread that holds it
// fails at once, which lets a single thread see who tries to take it.
TEST_F(EncoderOutput, AnAccessUnitThatCannotTakeTheLockIsLostButTimed) {
  // This thread holds the lock, so the output function's lock attempt on the error-checking mutex
  // fails with EDEADLK instead of blocking.
  ASSERT_EQ(pthread_mutex_lock(&state_.EncodeLock), 0);
  testing::internal::CaptureStdout();
  Deliver({kSample13, ctl::Attachments::NotSyncTrue, 4200});
  EXPECT_EQ(maskLines(testing::internal::GetCapturedStdout()),
            errorLinePattern(capture_test::kCallbackSig, "OnCompressedCallback: lock encodedbuffer failed.", EDEADLK));
  ASSERT_EQ(pthread_mutex_unlock(&state_.EncodeLock), 0);
  // The time is still recorded, 4200 / 100 = 42, even though the bytes were lost.
  EXPECT_EQ(state_.lastEncodedTime.load(), 42);
  EXPECT_FALSE(Take().has_value());
}

// With nothing pending, the check returns before trying the lock; a lock attempt here would fail
// with EDEADLK and print an error.
TEST_F(EncoderOutput, CheckWithNothingPendingNeverTouchesTheLock) {
  ASSERT_EQ(pthread_mutex_lock(&state_.EncodeLock), 0);
  // Both the take and the discard path are checked.
  for (bool discard : {false, true}) {
    int32_t length = -1;
    int64_t time = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckEncoderOutput(&state_, &length, &time, discard), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(length, 0);
    EXPECT_EQ(time, 0);
  }
  ASSERT_EQ(pthread_mutex_unlock(&state_.EncodeLock), 0);
}

// Unlike the empty case, pending output makes the check try the lock, and the failure must leave
// the bytes for a later take.
TEST_F(EncoderOutput, CheckThatCannotTakeTheLockLeavesTheOutputPending) {
  Deliver({kSample13, ctl::Attachments::NotSyncTrue, 500});
  ASSERT_EQ(pthread_mutex_lock(&state_.EncodeLock), 0);
  for (bool discard : {false, true}) {
    int32_t length = -1;
    int64_t time = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckEncoderOutput(&state_, &length, &time, discard), nullptr);
    EXPECT_EQ(maskLines(testing::internal::GetCapturedStdout()),
              errorLinePattern(capture_test::kCheckSig, "CheckEncoderOutput: lock encoded buffer failed.", EDEADLK));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(time, 0);
  }
  ASSERT_EQ(pthread_mutex_unlock(&state_.EncodeLock), 0);
  std::optional<Taken> taken = Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->bytes, kAnnexB13);
}

// A discard returns null and zeros like an empty check, yet clears what was pending and leaves the
// lock free.
TEST_F(EncoderOutput, DiscardDropsThePendingOutputAndFreesTheLock) {
  Deliver({kSample13, ctl::Attachments::NotSyncFalse, 500});
  int32_t length = -1;
  int64_t time = -1;
  EXPECT_EQ(CheckEncoderOutput(&state_, &length, &time, true), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(state_.encodedLength.load(), 0);
  // trylock succeeding shows the discard did not keep the lock held.
  ASSERT_EQ(pthread_mutex_trylock(&state_.EncodeLock), 0);
  ASSERT_EQ(pthread_mutex_unlock(&state_.EncodeLock), 0);

  // The next unit starts at the front of the buffer, and its time 900 / 100 = 9 is the only one
  // handed out.
  Deliver({{0x00, 0x00, 0x00, 0x01, 0x41}, ctl::Attachments::NotSyncTrue, 900});
  std::optional<Taken> taken = Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->bytes, Bytes({0, 0, 0, 1, 0x41}));
  EXPECT_EQ(taken->time, 9);
}

// A take keeps the lock until the hand-back, so the encoder's next output cannot overwrite the
// bytes being read.
TEST_F(EncoderOutput, ATakeHoldsTheLockAndLaterOutputLandsAtTheStartAfterTheHandBack) {
  Deliver({kSample13, ctl::Attachments::NotSyncTrue, 1000});
  int32_t length = 0;
  int64_t time = 0;
  Byte *bytes = CheckEncoderOutput(&state_, &length, &time, false);
  ASSERT_EQ(bytes, state_.encodedBuffer);
  EXPECT_EQ(Bytes(bytes, bytes + length), kAnnexB13);
  EXPECT_EQ(time, 10);
  // The pending length is already 0 while the bytes are out, so the later unit is written at
  // offset 0.
  EXPECT_EQ(state_.encodedLength.load(), 0);

  // While the output is out, the encoder's thread waits for the lock.
  CMSampleBufferRef later = MakeSample({{0x00, 0x00, 0x00, 0x01, 0x41}, ctl::Attachments::NotSyncTrue, 2000});
  ASSERT_NE(later, nullptr);
  IOSurfaceRef surface = ctl::createSurface(4, 4);
  CFRetain(surface);
  IOSurfaceIncrementUseCount(surface);
  int trylockFromOtherThread = 0;
  // trylock from another thread returns EBUSY, showing the lock is held by this thread after the
  // take.
  std::thread([&] { trylockFromOtherThread = pthread_mutex_trylock(&state_.EncodeLock); }).join();
  EXPECT_EQ(trylockFromOtherThread, EBUSY);
  std::thread encoder([&] { CaptureDisplayOnCompressedCallback(&state_, surface, 0, 0, later); });
  // The bytes handed out stay as they were while the output is taken.
  EXPECT_EQ(Bytes(bytes, bytes + length), kAnnexB13);
  // The hand-back lets the encoder's thread take the lock and write its unit.
  ASSERT_EQ(pthread_mutex_unlock(&state_.EncodeLock), 0);
  encoder.join();
  CFRelease(later);
  // The surface passed on the encoder's thread comes back released, like in Call.
  EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
  EXPECT_EQ(CFGetRetainCount(surface), 1);
  CFRelease(surface);

  std::optional<Taken> taken = Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->bytes, Bytes({0, 0, 0, 1, 0x41}));
  // Only the later unit is pending, with time 2000 / 100 = 20.
  EXPECT_EQ(taken->time, 20);
}

}  // namespace
