// End to end: frames through the platform's real encoder, gathered by the
// output function, taken, written back to back and decoded with libavcodec.

#include "CaptureEncoder.h"
#include "ErrorLines.h"
#include "LeakCheck.h"
#include "NativeCaptureInternal.h"

#include <CoreGraphics/CoreGraphics.h>
#include <darwin/time.h>

#include <MacPlatform/Control.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace ctl = macplatform::control;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kFrames = 12;

bool IsForced(int frame) { return frame == 0 || frame == 5 || frame == 9; }

// A grey background whose level changes per frame, and a white square that
// moves, so that every frame differs.
uint8_t SourceGrey(int frame, int x, int y) {
  const int box = 4 + frame * 5;
  if (x >= box && x < box + 16 && y >= 20 && y < 36) return 235;
  return uint8_t(40 + frame * 12 + (x + y) / 8);
}

// BT.709 limited range: grey g has luma 16 + 219 g / 255.
int ExpectedLuma(int frame, int x, int y) { return 16 + (219 * SourceGrey(frame, x, y) + 127) / 255; }

IOSurfaceRef DrawFrame(int frame) {
  IOSurfaceRef surface = ctl::createSurface(kWidth, kHeight);
  if (surface == nullptr || IOSurfaceLock(surface, 0, nullptr) != kIOReturnSuccess) return surface;
  auto *base = static_cast<uint8_t *>(IOSurfaceGetBaseAddress(surface));
  const size_t stride = IOSurfaceGetBytesPerRow(surface);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t *pixel = base + size_t(y) * stride + size_t(x) * 4;
      pixel[0] = pixel[1] = pixel[2] = SourceGrey(frame, x, y);
      pixel[3] = 255;
    }
  }
  IOSurfaceUnlock(surface, 0, nullptr);
  return surface;
}

struct Nal {
  int type;
  size_t offset;
};

// NAL units of an Annex-B stream, split at 4-byte start codes (all the
// library writes) and 3-byte ones (none should appear inside a unit).
std::vector<Nal> SplitNals(const Bytes &stream) {
  std::vector<Nal> nals;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      nals.push_back({stream[i + 3] & 0x1F, i + 3});
      i += 2;
    }
  }
  return nals;
}

// Checks the NAL units of the stream and that every IDR picture has an SPS
// and then a PPS in its own access unit; returns the number of IDRs.
int CheckParameterSetsBeforeKeyFrames(const Bytes &stream) {
  const std::vector<Nal> nals = SplitNals(stream);
  EXPECT_FALSE(nals.empty());
  if (nals.empty()) return 0;
  EXPECT_EQ(nals.front().offset, 4u) << "the stream starts with a start code";
  int idrs = 0;
  size_t unitStart = 0;  // first NAL after the previous picture
  for (size_t n = 0; n < nals.size(); ++n) {
    const int type = nals[n].type;
    EXPECT_TRUE(type == 1 || type == 5 || type == 6 || type == 7 || type == 8) << "NAL type " << type;
    if (type != 1 && type != 5) continue;
    if (type == 5) {
      ++idrs;
      int sps = -1, pps = -1;
      for (size_t k = unitStart; k < n; ++k) {
        if (nals[k].type == 7 && sps < 0) sps = int(k);
        if (nals[k].type == 8 && pps < 0) pps = int(k);
      }
      EXPECT_GE(sps, 0) << "IDR at NAL " << n << " without its SPS";
      EXPECT_GT(pps, sps) << "IDR at NAL " << n << " without its PPS after the SPS";
    }
    unitStart = n + 1;
  }
  return idrs;
}

struct Decoded {
  int frames = 0;
  int errors = 0;
  std::vector<double> meanAbsLumaError;
};

Decoded DecodeH264(const Bytes &stream, bool compareWithSource = true) {
  Decoded out;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext *context = avcodec_alloc_context3(codec);
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  if (codec == nullptr || parser == nullptr || context == nullptr || packet == nullptr || frame == nullptr) {
    out.errors = 1;
  } else {
    context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0) out.errors = 1;
  }
  auto receive = [&] {
    while (true) {
      int rc = avcodec_receive_frame(context, frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        ++out.errors;
        return;
      }
      double sum = 0;
      if (!compareWithSource) {
        // the picture is the simulated desktop's
      } else if (frame->width == kWidth && frame->height == kHeight) {
        for (int y = 0; y < kHeight; ++y) {
          for (int x = 0; x < kWidth; ++x) {
            sum += std::abs(int(frame->data[0][y * frame->linesize[0] + x]) - ExpectedLuma(out.frames, x, y));
          }
        }
        out.meanAbsLumaError.push_back(sum / (kWidth * kHeight));
      } else {
        out.meanAbsLumaError.push_back(255);
      }
      ++out.frames;
    }
  };
  if (out.errors == 0) {
    Bytes padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t *data = padded.data();
    int left = int(stream.size());
    // A final pass with no data flushes the parser's last access unit.
    while (true) {
      const bool flushing = left == 0;
      uint8_t *unit = nullptr;
      int unitSize = 0;
      const int used =
          av_parser_parse2(parser, context, &unit, &unitSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0) {
        ++out.errors;
        break;
      }
      data += used;
      left -= used;
      if (unitSize > 0) {
        packet->data = unit;
        packet->size = unitSize;
        if (avcodec_send_packet(context, packet) < 0) ++out.errors;
        receive();
      }
      if (flushing && unitSize == 0) break;
    }
    avcodec_send_packet(context, nullptr);
    receive();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (parser != nullptr) av_parser_close(parser);
  return out;
}

TEST(AnnexBStream, RealEncoderOutputDecodesWithParameterSetsBeforeEveryKeyFrame) {
  ctl::reset();
  const auto baseline = macshim_test::liveCounts();
  CaptureState state;
  state.outputWidth = kWidth;
  state.outputHeight = kHeight;
  state.bufferSize = kWidth * 4 * kHeight;
  state.encodedCapacity = state.bufferSize;
  Bytes encodedBuffer(size_t(state.bufferSize));
  state.encodedBuffer = encodedBuffer.data();
  ASSERT_TRUE(CaptureEncoderCreate(&state, kFrameSubTypeH264, 30, 0));

  Bytes stream;
  int forced = 0;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    IOSurfaceRef surface = DrawFrame(i);
    ASSERT_NE(surface, nullptr);
    // As frame retrieval hands a frame over: a reference and a use count
    // that the output function gives back.
    CFRetain(surface);
    IOSurfaceIncrementUseCount(surface);
    CVPixelBufferRef pixels = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &pixels), kCVReturnSuccess);
    forced += IsForced(i);
    CFDictionarySetValue(state.frameProperties, kVTEncodeFrameOptionKey_ForceKeyFrame,
                         IsForced(i) ? kCFBooleanTrue : kCFBooleanFalse);
    const int64_t pts = 1'700'000'000'000'000'000 + int64_t(i) * 33'333'389;
    ASSERT_EQ(VTCompressionSessionEncodeFrame(state.compressionSession, pixels, CMTimeMake(pts, 1000000000),
                                              kCMTimeInvalid, state.frameProperties, surface, nullptr),
              0);
    CFRelease(pixels);
    ASSERT_EQ(VTCompressionSessionCompleteFrames(state.compressionSession, kCMTimeInvalid), 0);
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
    EXPECT_EQ(CFGetRetainCount(surface), 1);
    CFRelease(surface);

    int32_t length = 0;
    int64_t time = 0;
    Byte *bytes = CheckEncoderOutput(&state, &length, &time, false);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(time, pts / 100);
    stream.insert(stream.end(), bytes, bytes + length);
    ASSERT_EQ(pthread_mutex_unlock(&state.EncodeLock), 0);
  }

  EXPECT_GE(CheckParameterSetsBeforeKeyFrames(stream), forced);

  const Decoded decoded = DecodeH264(stream);
  EXPECT_EQ(decoded.errors, 0);
  EXPECT_EQ(decoded.frames, kFrames);
  for (size_t i = 0; i < decoded.meanAbsLumaError.size(); ++i) {
    EXPECT_LT(decoded.meanAbsLumaError[i], 4.0) << "frame " << i;
  }

  if (const char *dump = std::getenv("MACSHIM_ANNEXB_DUMP")) {
    if (FILE *file = std::fopen(dump, "wb")) {
      std::fwrite(stream.data(), 1, stream.size(), file);
      std::fclose(file);
    }
  }

  VTCompressionSessionInvalidate(state.compressionSession);
  CFRelease(state.compressionSession);
  CFRelease(state.frameProperties);
  CFRelease(state.sourceImageBufferAttributes);
  pthread_mutex_destroy(&state.EncodeLock);
  EXPECT_EQ(macshim_test::liveCounts(), baseline);
}

// Through the exports, as the capture back end ticks: every take is
// written back to back. Completing the frames before each tick makes each
// early take hold exactly the output of the frames before it.
TEST(AnnexBStream, EncodedGetFrameTicksGiveADecodableStream) {
  ctl::reset();
  const int32_t handle = CaptureStatesCount();
  ASSERT_NE(CaptureDisplayStreamCreate(CGMainDisplayID(), handle, 160, 90, kFrameTypeEncoded, kFrameSubTypeH264, 30, 0,
                                       false),
            nullptr);
  CaptureState *state = nullptr;
  ASSERT_EQ(CaptureFindState(handle, &state), CaptureLookup::Found);

  constexpr int kTicks = 14;
  constexpr int kForcedTick = 8;
  Bytes stream;
  uint64_t submittedAfter[kTicks + 1] = {};
  uint64_t submittedBefore[kTicks + 1] = {};
  for (int tick = 0; tick <= kTicks; ++tick) {
    SCOPED_TRACE(tick);
    if (tick > 0) {
      ASSERT_EQ(VTCompressionSessionCompleteFrames(state->compressionSession, kCMTimeInvalid), 0);
    }
    int32_t length = -1, mouseX = -1, mouseY = -1;
    int64_t time = -1;
    bool inputProcessed = false;
    submittedBefore[tick] = clock_gettime_nsec_np(CLOCK_REALTIME);
    Byte *bytes = CaptureDisplayStreamGetFrame(handle, kFrameTypeEncoded, &length, &time, &mouseX, &mouseY,
                                               &inputProcessed, tick == 0 || tick == kForcedTick);
    submittedAfter[tick] = clock_gettime_nsec_np(CLOCK_REALTIME);
    EXPECT_TRUE(inputProcessed);
    if (bytes != nullptr) {
      EXPECT_GT(length, 0);
      // The newest output taken is the frame submitted one tick earlier,
      // or this tick's own when it came out before the final take; a forced
      // tick drops the earlier frame's output, so only its own can come.
      const int from = tick > 0 && tick != kForcedTick ? tick - 1 : tick;
      EXPECT_GE(time, int64_t(submittedBefore[from] / 100));
      EXPECT_LE(time, int64_t(submittedAfter[tick] / 100));
      stream.insert(stream.end(), bytes, bytes + length);
    }
    EXPECT_EQ(CaptureDisplayStreamUnlockFrame(handle, bytes), bytes != nullptr ? 0 : -2);
  }
  CaptureDisplayStreamDestroy(handle);

  EXPECT_GE(CheckParameterSetsBeforeKeyFrames(stream), 2);
  const Decoded decoded = DecodeH264(stream, false);
  EXPECT_EQ(decoded.errors, 0);
  // Every frame but the one dropped by the forced tick and the last.
  EXPECT_GE(decoded.frames, kTicks - 1);
}

}  // namespace
