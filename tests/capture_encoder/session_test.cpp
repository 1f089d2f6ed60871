// The encoder session of an encoded stream: what it is told, the default bit
// rate, and every way its making can fail, directly and through stream
// creation.

#include "CaptureEncoder.h"
#include "ErrorLines.h"
#include "LeakCheck.h"
#include "NativeCaptureInternal.h"

#include <CoreGraphics/CoreGraphics.h>
#include <MacPlatform/Control.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace ctl = macplatform::control;
using capture_test::errorLinePattern;
using capture_test::maskLines;

// A record with the two sizes that the encoder step reads; what the step
// leaves in it is torn down here, and nothing may outlive the test.
class EncoderSession : public testing::Test {
 protected:
  // The baseline is taken after reset, so only objects made during the test count against it.
  void SetUp() override {
    ctl::reset();
    baseline_ = macshim_test::liveCounts();
  }
  // Release runs first, so anything the encoder step made must be reachable through the record's
  // fields for the counts to match.
  void TearDown() override {
    Release();
    EXPECT_EQ(macshim_test::liveCounts(), baseline_);
  }

  // Releases the previous session first, so loops can call it repeatedly; width and height are the
  // only sizes the step reads.
  bool Create(int32_t width, int32_t height, FrameSubType subType = kFrameSubTypeH264, int32_t fps = 30,
              int32_t bitrate = 0) {
    Release();
    state_.outputWidth = width;
    state_.outputHeight = height;
    return CaptureEncoderCreate(&state_, subType, fps, bitrate);
  }
  // The same output, each diagnostic with its line number blanked.
  bool CreateCapturing(std::string *printed, int32_t width, int32_t height, FrameSubType subType = kFrameSubTypeH264,
                       int32_t fps = 30, int32_t bitrate = 0) {
    // Diagnostics go to stdout, so it is captured around the creation.
    testing::internal::CaptureStdout();
    bool made = Create(width, height, subType, fps, bitrate);
    *printed = maskLines(testing::internal::GetCapturedStdout());
    return made;
  }
  // The session is invalidated before its release, and the lock is destroyed only if its ready
  // flag says it was initialised, so a failed or repeated creation is torn down without a double
  // destroy.
  void Release() {
    if (state_.compressionSession != nullptr) {
      VTCompressionSessionInvalidate(state_.compressionSession);
      CFRelease(state_.compressionSession);
      state_.compressionSession = nullptr;
    }
    if (state_.frameProperties != nullptr) CFRelease(state_.frameProperties);
    if (state_.sourceImageBufferAttributes != nullptr) CFRelease(state_.sourceImageBufferAttributes);
    state_.frameProperties = state_.sourceImageBufferAttributes = nullptr;
    if (state_.encodeLockReady) pthread_mutex_destroy(&state_.EncodeLock);
    state_.encodeLockReady = false;
  }
  // Reads what the platform layer recorded about the session; a null session gives its default
  // info.
  ctl::SessionInfo Info() const { return ctl::sessionInfo(state_.compressionSession); }

  CaptureState state_;
  macshim_test::LiveCounts baseline_;
};

// CFStringGetCStringPtr may return NULL when no direct pointer is available, which gives an empty
// string here.
std::string Text(CFStringRef string) {
  const char *text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
  return text != nullptr ? text : "";
}

TEST_F(EncoderSession, IsMadeForLiveSharingWithItsDictionaries) {
  std::string printed;
  // At 64 by 48, 3072 pixels, with bit rate 0, the default rule gives 1000000.
  ASSERT_TRUE(CreateCapturing(&printed, 64, 48, kFrameSubTypeH264, 25, 0));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(state_.encodedLength.load(), 0);
  EXPECT_TRUE(state_.encodeLockReady);

  ASSERT_NE(state_.frameProperties, nullptr);
  // The frame properties are made but left empty.
  EXPECT_EQ(CFDictionaryGetCount(state_.frameProperties), 0);

  // Exactly these keys, in this order: the colour entries mix compression
  // and image-buffer keys on purpose.
  ASSERT_NE(state_.sourceImageBufferAttributes, nullptr);
  ASSERT_EQ(CFDictionaryGetCount(state_.sourceImageBufferAttributes), 6);
  const void *keys[6];
  const void *values[6];
  CFDictionaryGetKeysAndValues(state_.sourceImageBufferAttributes, keys, values);
  const CFStringRef expectedKeys[6] = {kCVPixelBufferPixelFormatTypeKey,
                                       kCVPixelBufferWidthKey,
                                       kCVPixelBufferHeightKey,
                                       kVTCompressionPropertyKey_TransferFunction,
                                       kVTCompressionPropertyKey_YCbCrMatrix,
                                       kCVImageBufferColorPrimariesKey};
  // The first three values are signed 32-bit numbers: the pixel format, then the output width and
  // height.
  const int32_t expectedNumbers[3] = {0x42475241, 64, 48};
  const CFStringRef expectedStrings[3] = {kCVImageBufferTransferFunction_ITU_R_709_2,
                                          kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                                          kCVImageBufferColorPrimaries_ITU_R_709_2};
  // Keys and values are compared position by position, so both the set and the order of the
  // entries are checked.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(CFEqual(keys[i], expectedKeys[i])) << Text(static_cast<CFStringRef>(keys[i]));
    if (i < 3) {
      ASSERT_EQ(CFGetTypeID(values[i]), CFNumberGetTypeID());
      EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(values[i])), kCFNumberSInt32Type);
      int32_t value = 0;
      EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(values[i]), kCFNumberSInt32Type, &value));
      EXPECT_EQ(value, expectedNumbers[i]);
    } else {
      EXPECT_TRUE(CFEqual(values[i], expectedStrings[i - 3]));
    }
  }

  const ctl::SessionInfo info = Info();
  EXPECT_TRUE(info.valid);
  EXPECT_TRUE(info.prepared);
  EXPECT_EQ(info.codec, CMVideoCodecType(kCMVideoCodecType_H264));
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  EXPECT_TRUE(info.requireHardware);
  EXPECT_TRUE(info.lowLatencyRateControl);
  EXPECT_EQ(info.profileLevel, "kVTProfileLevel_H264_Main_AutoLevel");
  EXPECT_EQ(info.realTime, std::optional<bool>(true));
  EXPECT_EQ(info.allowFrameReordering, std::optional<bool>(false));
  EXPECT_EQ(info.transferFunction, Text(kCVImageBufferTransferFunction_ITU_R_709_2));
  EXPECT_EQ(info.yCbCrMatrix, Text(kCVImageBufferYCbCrMatrix_ITU_R_709_2));
  EXPECT_EQ(info.colorPrimaries, Text(kCVImageBufferColorPrimaries_ITU_R_709_2));
  EXPECT_EQ(info.expectedFrameRate, std::optional<int64_t>(25));
  // No rate was asked for, so the pixel-count default of 1000000 reaches the encoder.
  EXPECT_EQ(info.averageBitRate, std::optional<int64_t>(1000000));
  EXPECT_EQ(info.maxKeyFrameInterval, std::optional<int64_t>(100));
  // The record's key-frame interval must equal the one set on the session.
  EXPECT_EQ(info.encoderKeyInt, 100);
}

TEST_F(EncoderSession, LowLatencyRateControlIsAskedForFromMacOS11_3On) {
  const struct {
    long major, minor, patch;
    bool lowLatency;
  } cases[] = {{11, 2, 9, false}, {10, 15, 7, false}, {11, 3, 0, true}, {12, 0, 0, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
    // The version applies to each Create until the next reset.
    ctl::setSystemVersion(c.major, c.minor, c.patch);
    ASSERT_TRUE(Create(64, 48));
    // Hardware is required on every version; only the low-latency request depends on it.
    EXPECT_TRUE(Info().requireHardware);
    EXPECT_EQ(Info().lowLatencyRateControl, c.lowLatency);
  }
}

TEST_F(EncoderSession, OnlySubType1AsksForHevcWhichRefusesTheH264ProfileLevel) {
  // Every value except 1, including the 32-bit extremes, gives an H.264 session.
  for (FrameSubType subType : {0, 2, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(subType);
    ASSERT_TRUE(Create(64, 48, subType));
    EXPECT_EQ(Info().codec, CMVideoCodecType(kCMVideoCodecType_H264));
  }
  std::string printed;
  // Subtype 1 makes an HEVC session, which refuses the H.264 profile level, so creation fails at
  // the first property and the session is never prepared.
  EXPECT_FALSE(CreateCapturing(&printed, 64, 48, kFrameSubTypeH265));
  EXPECT_EQ(printed,
            errorLinePattern(capture_test::kCreateSig, "encoder set ProfileLevel failed.", kVTPropertyNotSupportedErr));
  EXPECT_EQ(Info().codec, CMVideoCodecType(kCMVideoCodecType_HEVC));
  EXPECT_FALSE(Info().prepared);
}

// A requested rate other than 0 always wins; 0 asks for the rule by pixel
// count, which goes to the encoder only.
TEST_F(EncoderSession, AverageBitRateIsTheRequestOrTheDefaultByPixelCount) {
  // By pixel count: up to 640 by 480 (307200) 1000000, up to 1280 by 720 (921600) 2000000, up to
  // 1920 by 1080 (2073600) 4000000, beyond that 8000000; zero and negative counts take the lowest.
  const struct {
    int32_t width, height, requested, expected;
  } cases[] = {
      {640, 480, 0, 1000000},  {641, 480, 0, 2000000},       {642, 480, 0, 2000000},       {1280, 720, 0, 2000000},
      {1281, 720, 0, 4000000}, {1920, 1080, 0, 4000000},     {1920, 1200, 0, 8000000},     {0, 0, 0, 1000000},
      {-640, 480, 0, 1000000}, {640, 480, 5000000, 5000000}, {1920, 1200, 300000, 300000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.requested));
    // The default rule is checked directly only when no rate was requested.
    if (c.requested == 0) {
      EXPECT_EQ(CaptureDefaultBitrate(c.width, c.height), c.expected);
    }
    // The platform's encoder takes only even sizes of 2 and above.
    if (c.width < 2 || c.height < 2 || c.width % 2 != 0 || c.height % 2 != 0) continue;
    // Sizes that reach here are even and at least 2, so the session can be made.
    ASSERT_TRUE(Create(c.width, c.height, kFrameSubTypeH264, 30, c.requested));
    EXPECT_EQ(Info().averageBitRate, std::optional<int64_t>(c.expected));
    // The rate stored for the encoder must match the rate set on the session.
    EXPECT_EQ(Info().encoderBitRate, c.expected);
  }
  // A product beyond 32 bits wraps like the signed count it is taken as.
  EXPECT_EQ(CaptureDefaultBitrate(65536, 65536), 1000000);
  // INT32_MAX by 1 does not wrap and is above every bound, so it takes the highest rate.
  EXPECT_EQ(CaptureDefaultBitrate(INT32_MAX, 1), 8000000);
}

// One property the step sets: its key for failure injection, the message printed when refused, and
// a test of whether the session recorded it.
struct PropertyStep {
  const char *key;
  const char *message;
  bool (*wasSet)(const ctl::SessionInfo &);
};
// Listed in the order the step sets them, which the refusal test relies on.
const PropertyStep kPropertySteps[] = {
    {"kVTCompressionPropertyKey_ProfileLevel", "encoder set ProfileLevel failed.",
     [](const ctl::SessionInfo &i) { return !i.profileLevel.empty(); }},
    {"kVTCompressionPropertyKey_RealTime", "encoder set RealTime failed.",
     [](const ctl::SessionInfo &i) { return i.realTime.has_value(); }},
    {"kVTCompressionPropertyKey_AllowFrameReordering", "encoder set AllowFrameReordering to false failed.",
     [](const ctl::SessionInfo &i) { return i.allowFrameReordering.has_value(); }},
    {"kVTCompressionPropertyKey_TransferFunction", "encoder set TransferFunction failed.",
     [](const ctl::SessionInfo &i) { return !i.transferFunction.empty(); }},
    {"kVTCompressionPropertyKey_YCbCrMatrix", "encoder set YCbCrMatrix failed.",
     [](const ctl::SessionInfo &i) { return !i.yCbCrMatrix.empty(); }},
    {"kVTCompressionPropertyKey_ColorPrimaries", "encoder set ColorPrimaries failed.",
     [](const ctl::SessionInfo &i) { return !i.colorPrimaries.empty(); }},
    {"kVTCompressionPropertyKey_ExpectedFrameRate", "encoder set fps failed.",
     [](const ctl::SessionInfo &i) { return i.expectedFrameRate.has_value(); }},
    {"kVTCompressionPropertyKey_AverageBitRate", "encoder set AverageBitRate failed.",
     [](const ctl::SessionInfo &i) { return i.averageBitRate.has_value(); }},
    {"kVTCompressionPropertyKey_MaxKeyFrameInterval", "encoder set MaxKeyFrameInterval failed.",
     [](const ctl::SessionInfo &i) { return i.maxKeyFrameInterval.has_value(); }},
};

// A refusal stops the step at once: the properties before it were set, none
// after it, and the session is left unprepared for the creation's teardown.
TEST_F(EncoderSession, PropertiesAreSetInOrderAndARefusalStopsTheStep) {
  const size_t steps = std::size(kPropertySteps);
  // Each property in turn is made the one refused.
  for (size_t refused = 0; refused < steps; ++refused) {
    SCOPED_TRACE(kPropertySteps[refused].key);
    ctl::clearFailures();
    // A distinct status per step, -12000 for the first down to -12008 for the last, ties the
    // printed status to the step that failed.
    const int32_t status = -12000 - int32_t(refused);
    // Failures are named by the call and the key, so only this one property is refused.
    ctl::failCall(std::string("VTSessionSetProperty:") + kPropertySteps[refused].key, status);
    std::string printed;
    EXPECT_FALSE(CreateCapturing(&printed, 64, 48));
    EXPECT_EQ(printed, errorLinePattern(capture_test::kCreateSig, kPropertySteps[refused].message, status));
    const ctl::SessionInfo info = Info();
    EXPECT_TRUE(info.valid);
    EXPECT_FALSE(info.prepared);
    // Exactly the properties before the refused one were set: none before the first, all eight
    // others before the last.
    for (size_t i = 0; i < steps; ++i) EXPECT_EQ(kPropertySteps[i].wasSet(info), i < refused) << kPropertySteps[i].key;
  }
}

// Failures of the step seen through stream creation: NULL, the message, no
// record added and nothing left alive.
class EncodedStreamCreation : public testing::Test {
 protected:
  // Reset before each test so injected failures and platform settings start clean.
  void SetUp() override { ctl::reset(); }
  // Destroys from the last index down, so each index stays valid while the array shrinks.
  void TearDown() override {
    while (CaptureStatesCount() > 0) CaptureDisplayStreamDestroy(CaptureStatesCount() - 1);
  }
};

TEST_F(EncodedStreamCreation, EveryEncoderFailureGivesNullAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    // An empty failCall leaves every call working; the failure then comes from the availability
    // flag or the subtype.
    std::string failCall;  // empty: nothing injected
    int32_t status;
    std::string message;
    bool available = true;
    FrameSubType subType = kFrameSubTypeH264;
  };
  // Every way the encoder step fails, each with its expected status and message; the property
  // steps are added below with statuses from -12100.
  std::vector<Case> cases = {
      {"hardware unavailable", "", kVTVideoEncoderNotAvailableNowErr, "encoder create failed.", false},
      {"session refused", "VTCompressionSessionCreate", kVTCouldNotFindVideoEncoderErr, "encoder create failed."},
      {"HEVC refuses the H.264 profile level", "", kVTPropertyNotSupportedErr, "encoder set ProfileLevel failed.", true,
       kFrameSubTypeH265},
      {"preparation refused", "VTCompressionSessionPrepareToEncodeFrames", kVTVideoEncoderMalfunctionErr,
       "encoder prepare failed."},
  };
  for (size_t i = 0; i < std::size(kPropertySteps); ++i) {
    cases.push_back({kPropertySteps[i].key, std::string("VTSessionSetProperty:") + kPropertySteps[i].key,
                     -12100 - int32_t(i), kPropertySteps[i].message});
  }

  // One good stream first, so that the array exists and holds a record.
  ASSERT_NE(CaptureDisplayStreamCreate(CGMainDisplayID(), 0, 64, 48, kFrameTypeEncoded, 0, 30, 0, false), nullptr);
  // The first good stream makes the array and its one record, so failures are checked against an
  // array that already exists.
  ASSERT_EQ(CaptureStatesCount(), 1);
  // Counts taken with the good stream alive, so a failed creation must leave exactly these counts.
  const auto baseline = macshim_test::liveCounts();

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ctl::clearFailures();
    // With the encoder unavailable, session creation fails with kVTVideoEncoderNotAvailableNowErr.
    ctl::setEncoderAvailable(c.available);
    if (!c.failCall.empty()) ctl::failCall(c.failCall, c.status);
    testing::internal::CaptureStdout();
    CGDisplayStreamRef stream =
        CaptureDisplayStreamCreate(CGMainDisplayID(), 1, 64, 48, kFrameTypeEncoded, c.subType, 30, 0, false);
    const std::string printed = maskLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(printed, errorLinePattern(capture_test::kCreateSig, c.message, c.status));
    // A failed creation adds no record to the array.
    EXPECT_EQ(CaptureStatesCount(), 1);
    EXPECT_EQ(macshim_test::liveCounts(), baseline);
  }
  // With failures cleared and the encoder available again, a new stream is made and the array
  // grows to 2, so no earlier failure left it unusable.
  ctl::clearFailures();
  ctl::setEncoderAvailable(true);
  EXPECT_NE(CaptureDisplayStreamCreate(CGMainDisplayID(), 1, 64, 48, kFrameTypeEncoded, 0, 30, 0, false), nullptr);
  EXPECT_EQ(CaptureStatesCount(), 2);
}

}  // namespace
