// Pixel buffers over surfaces, and the sample-buffer, block-buffer and
// format-description calls that read encoder output.
#include "EncoderTestSupport.h"
#include "LeakCheck.h"

#include <gtest/gtest.h>

namespace {

namespace control = macplatform::control;

// Fixture for the media-object tests: each test starts from a reset control state, and at teardown
// no object of the five tracked types may still be alive, so every test must release all it
// creates, including objects returned by the control helpers.
class MediaObjects : public testing::Test {
 protected:
  void SetUp() override { control::reset(); }
  void TearDown() override {
    // The live counts are read before the closing reset, so they reflect only what this test left
    // behind.
    for (const char *type : {"CVPixelBuffer", "CMSampleBuffer", "CMBlockBuffer", "CMFormatDescription", "IOSurface"})
      EXPECT_EQ(0u, control::liveObjects(type)) << type;
    control::reset();
  }
  macshim_test::StrayCallCheck strays_;
};

// A surface-backed pixel buffer reports the surface's size and format and keeps its own reference
// to the surface.
TEST_F(MediaObjects, PixelBufferWrapsTheSurfaceAndHoldsIt) {
  IOSurfaceRef surface = control::createSurface(8, 4, 64);
  CVPixelBufferRef pb = nullptr;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pb));
  EXPECT_EQ(surface, CVPixelBufferGetIOSurface(pb));
  EXPECT_EQ(8u, CVPixelBufferGetWidth(pb));
  EXPECT_EQ(4u, CVPixelBufferGetHeight(pb));
  // The buffer reports 32BGRA even though the call passes no attributes asking for a format.
  EXPECT_EQ(OSType(kCVPixelFormatType_32BGRA), CVPixelBufferGetPixelFormatType(pb));
  // The surface outlives its creator's reference while the buffer holds it.
  CFRelease(surface);
  // One surface is still alive after the test's reference is dropped, because the pixel buffer's
  // reference keeps it.
  EXPECT_EQ(1u, control::liveObjects("IOSurface"));
  CFRelease(pb);
  // Releasing the buffer drops the last reference, so the surface count falls to zero.
  EXPECT_EQ(0u, control::liveObjects("IOSurface"));
}

TEST_F(MediaObjects, PixelBufferCreationRefusals) {
  IOSurfaceRef surface = control::createSurface(4, 4);
  CFMutableArrayRef notSurface = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  // A non-null value is preset so the test can see that a refused call writes null into the output
  // instead of leaving it unchanged.
  CVPixelBufferRef pb = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(kCVReturnInvalidArgument, CVPixelBufferCreateWithIOSurface(nullptr, nullptr, nullptr, &pb));
  EXPECT_EQ(nullptr, pb);
  // A CFArray passed as a surface is refused, so the check is on the object's type and not only on
  // null.
  EXPECT_EQ(kCVReturnInvalidArgument,
            CVPixelBufferCreateWithIOSurface(nullptr, reinterpret_cast<IOSurfaceRef>(notSurface), nullptr, &pb));
  EXPECT_EQ(kCVReturnInvalidArgument, CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, nullptr));
  // Arms an injected failure for the next creation; the checks below confirm it is returned as is,
  // leaves the output null and creates no buffer.
  control::failCall("CVPixelBufferCreateWithIOSurface", -6662, 1);
  EXPECT_EQ(-6662, CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pb));
  EXPECT_EQ(nullptr, pb);
  EXPECT_EQ(0u, control::liveObjects("CVPixelBuffer"));
  // Asking a non-pixel-buffer object for its surface gives null.
  EXPECT_EQ(nullptr, CVPixelBufferGetIOSurface(reinterpret_cast<CVPixelBufferRef>(notSurface)));
  CFRelease(notSurface);
  CFRelease(surface);
}

TEST_F(MediaObjects, ParameterSetQueries) {
  // Two parameter sets, of 10 and 4 bytes, each named by its first byte in the checks below.
  CMFormatDescriptionRef fd = control::createFormatDescription({{0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x68, 1, 2, 3}});
  // count is preset to 99 and size to 0 so that each query has to write the value it reports.
  size_t count = 99, size = 0;
  int header = 0;
  const uint8_t *p = nullptr;
  // Index 0 without pointer or size outputs asks for the count.
  EXPECT_EQ(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(fd, 0, nullptr, nullptr, &count, &header));
  EXPECT_EQ(2u, count);
  // The NAL unit header length comes back as 4 through the last output.
  EXPECT_EQ(4, header);
  // Index 1 selects the second set: 4 bytes, starting with 0x68.
  ASSERT_EQ(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(fd, 1, &p, &size, nullptr, nullptr));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(0x68, p[0]);
  // The size can be asked for without a pointer: the first set is 10 bytes.
  ASSERT_EQ(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(fd, 0, nullptr, &size, nullptr, nullptr));
  EXPECT_EQ(10u, size);
  // Index 2 is past the two sets and fails, as does a null description.
  EXPECT_NE(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(fd, 2, &p, &size, nullptr, nullptr));
  EXPECT_NE(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(nullptr, 0, nullptr, nullptr, &count, nullptr));
  CFRelease(fd);

  // With no parameter sets the count query still succeeds and reports 0, but any request for set 0
  // fails.
  CMFormatDescriptionRef empty = control::createFormatDescription({});
  count = 5;
  EXPECT_EQ(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(empty, 0, nullptr, nullptr, &count, nullptr));
  EXPECT_EQ(0u, count);
  EXPECT_NE(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(empty, 0, &p, nullptr, nullptr, nullptr));
  CFRelease(empty);
}

TEST_F(MediaObjects, BlockBufferCopies) {
  control::SampleSpec spec;
  spec.data = {1, 2, 3, 4, 5};
  CMSampleBufferRef sb = control::createSampleBuffer(spec);
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sb);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(5u, CMBlockBufferGetDataLength(block));
  // The cases cover the whole range, a tail (2+3 ends exactly at 5), a zero-length copy at offset
  // 5 (equal to the length, so allowed), offset 6 past the end, 1+5 overrunning by one byte, and a
  // length far beyond the data.
  struct Case {
    size_t offset, length;
    OSStatus status;
  } cases[] = {{0, 5, 0},
               {2, 3, 0},
               {5, 0, 0},
               {6, 0, kCMBlockBufferBadOffsetParameterErr},
               {1, 5, kCMBlockBufferBadLengthParameterErr},
               {0, SIZE_MAX, kCMBlockBufferBadLengthParameterErr}};
  for (const Case &c : cases) {
    uint8_t out[8];
    // 0xEE marks the buffer so that a failed copy can be shown to have written nothing.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(c.status, CMBlockBufferCopyDataBytes(block, c.offset, c.length, out)) << c.offset << "+" << c.length;
    // A zero-length copy succeeds but has no byte to compare.
    if (c.status == 0 && c.length) {
      EXPECT_EQ(spec.data[c.offset], out[0]);
    }
    if (c.status != 0) {
      EXPECT_EQ(0xEE, out[0]) << "nothing written on error";
    }
  }
  uint8_t out[8];
  // A null destination or a null block buffer both give the bad-pointer status, and a null block
  // buffer has length 0.
  EXPECT_EQ(kCMBlockBufferBadPointerParameterErr, CMBlockBufferCopyDataBytes(block, 0, 1, nullptr));
  EXPECT_EQ(kCMBlockBufferBadPointerParameterErr, CMBlockBufferCopyDataBytes(nullptr, 0, 1, out));
  EXPECT_EQ(0u, CMBlockBufferGetDataLength(nullptr));
  // The armed failure affects only the next copy: the call right after it succeeds again.
  control::failCall("CMBlockBufferCopyDataBytes", -12345, 1);
  EXPECT_EQ(-12345, CMBlockBufferCopyDataBytes(block, 0, 1, out));
  EXPECT_EQ(0, CMBlockBufferCopyDataBytes(block, 0, 1, out));
  CFRelease(sb);

  // failCopy makes this sample's block buffer refuse every copy with copyStatus, whatever the
  // range.
  spec.failCopy = true;
  spec.copyStatus = -12701;
  sb = control::createSampleBuffer(spec);
  EXPECT_EQ(-12701, CMBlockBufferCopyDataBytes(CMSampleBufferGetDataBuffer(sb), 0, 5, out));
  CFRelease(sb);

  // With noDataBuffer the sample has no block buffer at all; failCopy, still set, then has nothing
  // to act on.
  spec.noDataBuffer = true;
  sb = control::createSampleBuffer(spec);
  EXPECT_EQ(nullptr, CMSampleBufferGetDataBuffer(sb));
  CFRelease(sb);
}

TEST_F(MediaObjects, HandMadeSamplesCarryWhatTheyWereGiven) {
  using A = control::Attachments;
  // Each case builds a sample with one attachments layout and states what the attachments array
  // should show: whether it exists, how many dictionaries it holds and the NotSync value in the
  // first.
  struct Case {
    A attachments;
    bool present;
    CFIndex count;
    int notSync;  // -1 absent key, 0 false, 1 true
  } cases[] = {{A::Absent, false, 0, -1},
               {A::Empty, true, 0, -1},
               {A::NoNotSync, true, 1, -1},
               {A::NotSyncTrue, true, 1, 1},
               {A::NotSyncFalse, true, 1, 0}};
  CMFormatDescriptionRef fd = control::createFormatDescription({{0x67, 1}});
  for (const Case &c : cases) {
    control::SampleSpec spec;
    spec.data = {0, 0, 0, 1, 0x65};
    spec.format = fd;
    // An odd value over a nanosecond timescale shows that the timestamp is carried exactly, with
    // no rounding.
    spec.pts = CMTimeMake(1234567891, 1000000000);
    spec.attachments = c.attachments;
    CMSampleBufferRef sb = control::createSampleBuffer(spec);
    ASSERT_NE(nullptr, sb);
    EXPECT_EQ(fd, CMSampleBufferGetFormatDescription(sb));
    const CMTime t = CMSampleBufferGetPresentationTimeStamp(sb);
    EXPECT_EQ(1234567891, t.value);
    EXPECT_EQ(1000000000, t.timescale);
    EXPECT_TRUE(CMTIME_IS_VALID(t));
    // Passing false must not create an array, so a sample made with absent attachments reports
    // none.
    CFArrayRef att = CMSampleBufferGetSampleAttachmentsArray(sb, false);
    EXPECT_EQ(c.present, att != nullptr);
    if (att) {
      EXPECT_EQ(c.count, CFArrayGetCount(att));
      if (c.count) {
        CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(att, 0)),
                                           kCMSampleAttachmentKey_NotSync);
        EXPECT_EQ(c.notSync, v ? int(CFBooleanGetValue(static_cast<CFBooleanRef>(v))) : -1);
      }
    } else {
      // Asked to create, an absent array becomes one empty dictionary.
      CFArrayRef made = CMSampleBufferGetSampleAttachmentsArray(sb, true);
      ASSERT_NE(nullptr, made);
      EXPECT_EQ(1, CFArrayGetCount(made));
      // A later query without creating returns the same array, so the one made is stored on the
      // sample.
      EXPECT_EQ(made, CMSampleBufferGetSampleAttachmentsArray(sb, false));
    }
    CFRelease(sb);
  }
  CFRelease(fd);
  EXPECT_FALSE(CMTIME_IS_VALID(kCMTimeInvalid));
  // A null sample gives no array even when asked to create one, and an invalid timestamp.
  EXPECT_EQ(nullptr, CMSampleBufferGetSampleAttachmentsArray(nullptr, true));
  EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetPresentationTimeStamp(nullptr)));
}

}  // namespace
