// Reading encoded output: NAL unit types of Annex-B data, the one
// libavcodec decoder of the suites, and the luma PSNR of a decoded picture
// against the BGRA source (BT.709, limited range).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace h264check {

// The nal_unit_type of every NAL unit after a 00 00 00 01 or 00 00 01 start code.
inline std::vector<int> nalTypes(const std::vector<uint8_t> &data) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using Picture = std::unique_ptr<AVFrame, FrameDeleter>;

// Pictures come out as soon as they can (no reordering is waited for: the
// encoder makes none).
class Decoder {
 public:
  Decoder() {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    parser_ = av_parser_init(AV_CODEC_ID_H264);
  }
  ~Decoder() {
    av_parser_close(parser_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  bool ok() const { return ok_; }
  const AVCodecContext *context() const { return ctx_; }

  // Exactly one access unit, as it is, without the parser; true when it gave
  // a picture at once, which frame() then shows.
  bool decodeAccessUnit(const std::vector<uint8_t> &au) {
    last_.reset();
    if (!send(au.data(), (int)au.size(), AV_NOPTS_VALUE)) return false;
    last_ = next();
    return last_ != nullptr;
  }
  const AVFrame *frame() const { return last_.get(); }

  // One hand-out of Annex-B data, split into access units by the parser;
  // false when the decoder refuses one.
  bool decode(const std::vector<uint8_t> &bytes, int64_t pts = AV_NOPTS_VALUE) {
    // The parser reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past its input.
    padded_.assign(bytes.begin(), bytes.end());
    padded_.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t *data = padded_.data();
    int size = (int)bytes.size();
    while (size > 0) {
      uint8_t *out = nullptr;
      int outSize = 0;
      int used = av_parser_parse2(parser_, ctx_, &out, &outSize, data, size, pts, pts, 0);
      if (used < 0) return false;
      data += used;
      size -= used;
      if (outSize > 0 && !send(out, outSize, parser_->pts)) return false;
    }
    return true;
  }
  // No more data: what the parser and the decoder still hold comes out
  // through next().
  void flush() {
    uint8_t *out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser_, ctx_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (outSize > 0) send(out, outSize, parser_->pts);
    avcodec_send_packet(ctx_, nullptr);
  }
  // The next decoded picture, if any.
  Picture next() {
    drain();
    if (pictures_.empty()) return nullptr;
    Picture p = std::move(pictures_.front());
    pictures_.pop_front();
    return p;
  }

 private:
  bool send(const uint8_t *data, int size, int64_t pts) {
    if (av_new_packet(packet_, size) < 0) return false;
    std::copy(data, data + size, packet_->data);
    packet_->pts = pts;
    int r = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    drain();
    return r >= 0;
  }
  void drain() {
    for (;;) {
      Picture p(av_frame_alloc());
      if (avcodec_receive_frame(ctx_, p.get()) < 0) return;
      pictures_.push_back(std::move(p));
    }
  }

  std::deque<Picture> pictures_;
  Picture last_;
  bool ok_ = false;
  AVCodecParserContext *parser_ = nullptr;
  std::vector<uint8_t> padded_;
  AVCodecContext *ctx_ = nullptr;
  AVPacket *packet_ = nullptr;
};

inline double lumaPsnr(const AVFrame &picture, const std::vector<uint8_t> &bgra, int width, int height) {
  if (picture.width != width || picture.height != height || bgra.size() < (size_t)width * height * 4) return 0;
  double se = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t *row = picture.data[0] + (size_t)y * picture.linesize[0];
    for (int x = 0; x < width; ++x) {
      const uint8_t *px = &bgra[((size_t)y * width + x) * 4];
      const double luma = 16.0 + (0.2126 * px[2] + 0.7152 * px[1] + 0.0722 * px[0]) * 219.0 / 255.0;
      const double d = row[x] - luma;
      se += d * d;
    }
  }
  const double mse = se / ((double)width * height);
  return mse <= 1e-10 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace h264check
