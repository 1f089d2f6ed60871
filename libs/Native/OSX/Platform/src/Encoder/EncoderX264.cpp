#include "Encoder/EncoderX264.h"

#include <x264.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>

namespace macplatform {
namespace {

int kbit(int64_t bitRate) {
  const int64_t k = (bitRate + 500) / 1000;
  return static_cast<int>(std::clamp<int64_t>(k, 1, 2000000));
}

// "name=value:name=value" through x264's own parser; false on the first
// name or value it refuses.
bool applyOptions(x264_param_t *p, const std::string &options) {
  size_t at = 0;
  while (at < options.size()) {
    size_t end = options.find(':', at);
    if (end == std::string::npos) end = options.size();
    const std::string pair = options.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "1" : pair.substr(eq + 1);
    if (x264_param_parse(p, name.c_str(), value.c_str()) != 0) return false;
  }
  return true;
}

}  // namespace

X264Encoder::~X264Encoder() {
  if (picture_) {
    x264_picture_clean(static_cast<x264_picture_t *>(picture_));
    delete static_cast<x264_picture_t *>(picture_);
  }
  if (h_) x264_encoder_close(h_);
}

bool X264Encoder::open(const X264Settings &s) {
  if (h_) return true;
  x264_param_t p;
  if (x264_param_default_preset(&p, s.preset.c_str(), s.realTime ? "zerolatency" : nullptr) < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  if (s.width < 1 || s.height < 1) return false;
  width_ = s.width;
  height_ = s.height;
  const int evenWidth = even(s.width), evenHeight = even(s.height);
  p.i_width = evenWidth;
  p.i_height = evenHeight;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = s.fpsNum;
  p.i_fps_den = s.fpsDen;
  p.i_timebase_num = s.fpsDen;
  p.i_timebase_den = s.fpsNum;
  p.b_vfr_input = 0;
  p.i_keyint_max = std::max(1, s.keyInt);
  p.i_keyint_min = std::min(p.i_keyint_min, p.i_keyint_max);
  // Key frames only by interval or on request: a scene cut on a desktop is a
  // window switch, and an IDR there is a burst the link pays for.
  p.i_scenecut_threshold = 0;
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  p.i_threads = std::max(1, s.threads);
  p.b_sliced_threads = p.i_threads > 1 ? 1 : 0;
  if (!s.reorder) p.i_bframe = 0;
  vbvSeconds_ = s.vbvSeconds;
  // Frames come out as they go in only without reordering in real time: the
  // per-frame rate control needs each frame's size before the next.
  ownRate_ = s.realTime && !s.reorder && !s.x264RateControl;
  keyInt_ = p.i_keyint_max;
  sinceKey_ = 0;
  if (ownRate_) {
    // x264 holds a forced quantiser to the range its constant ones span: P
    // in the middle with the I and B factors at their most (10, about 20
    // steps each way) spans RateControl's range.
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = (RateControl::kMinQp + RateControl::kMaxQp + 1) / 2;
    p.rc.f_ip_factor = 10;
    p.rc.f_pb_factor = 10;
    // Unchanged macroblocks come marked (ChangeMap), and the map lives only
    // until the encode that reads it returns: frames come out as they go in.
    p.analyse.b_mb_info = 1;
    // Key frames are placed here, where the rate control sees them coming.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    rate_.configure({kbit(s.bitRate) * int64_t(1000), double(s.fpsNum) / double(s.fpsDen), s.vbvSeconds, keyInt_});
  } else {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbit(s.bitRate);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(p.rc.i_bitrate * vbvSeconds_));
  }
  p.vui.i_colorprim = s.colorPrimaries;
  p.vui.i_transfer = s.transfer;
  p.vui.i_colmatrix = s.matrix;
  p.vui.b_fullrange = 0;
  if (s.psnr) {
    // x264 computes PSNR only at log level info or above: silenced instead.
    p.analyse.b_psnr = 1;
    p.i_log_level = X264_LOG_INFO;
    p.pf_log = [](void *, int, const char *, va_list) {};
  }
  if (!applyOptions(&p, s.options)) return false;
  if (x264_param_apply_profile(&p, s.profile.c_str()) < 0) return false;

  h_ = x264_encoder_open(&p);
  if (!h_) return false;
  x264_nal_t *nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(h_, &nals, &count) < 0) {
    x264_encoder_close(h_);
    h_ = nullptr;
    return false;
  }
  sets_.clear();
  for (int i = 0; i < count; ++i) {
    // Only the parameter sets: the SEI with x264's version stays out.
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    // Payloads start with the 4-byte length (b_annexb 0).
    if (nals[i].i_payload <= 4) continue;
    sets_.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
  }
  auto *pic = new x264_picture_t;
  if (x264_picture_alloc(pic, X264_CSP_I420, evenWidth, evenHeight) < 0) {
    delete pic;
    x264_encoder_close(h_);
    h_ = nullptr;
    return false;
  }
  picture_ = pic;
  for (int i = 0; i < 3; ++i) {
    planes_[i] = pic->img.plane[i];
    strides_[i] = pic->img.i_stride[i];
  }
  if (ownRate_ && !warmUp()) {
    x264_encoder_close(h_);
    h_ = nullptr;
    return false;
  }
  changes_.reset(width_, height_);
  loaded_ = false;
  return true;
}

static_assert(ChangeMap::kUnchanged == X264_MBINFO_CONSTANT, "the change map speaks x264's mb_info");

void X264Encoder::load(const uint8_t *bgra, size_t stride, bt709::ConvertFn kernel) {
  if (!h_) return;
  const bt709::Frame f{bgra,
                       stride,
                       width_,
                       height_,
                       planes_[0],
                       planes_[1],
                       planes_[2],
                       static_cast<size_t>(strides_[0]),
                       static_cast<size_t>(strides_[1]),
                       static_cast<size_t>(strides_[2])};
  // Only the live stream's encoder reads the map; the others need not pay for it.
  if (!ownRate_) {
    kernel(f);
    return;
  }
  changes_.convert(f, kernel);
  loaded_ = true;
}

// x264 makes its frames, and the system their pages, in the first frames it
// encodes: at 1080p the first two took some 40 and 25 ms instead of 4, long
// enough for later frames to queue behind them, each holding its surface.
// Two grey frames at preparation pay that instead; their output is thrown
// away, and the first real frame is a key frame all the same.
bool X264Encoder::warmUp() {
  auto *pic = static_cast<x264_picture_t *>(picture_);
  const int evenHeight = even(height_);
  std::memset(planes_[0], 16, size_t(strides_[0]) * size_t(evenHeight));
  std::memset(planes_[1], 128, size_t(strides_[1]) * size_t(evenHeight / 2));
  std::memset(planes_[2], 128, size_t(strides_[2]) * size_t(evenHeight / 2));
  x264_picture_t out;
  x264_nal_t *nals = nullptr;
  int count = 0;
  for (int i = 0; i < 2; ++i) {
    pic->i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_P;
    pic->i_qpplus1 = RateControl::kMaxQp + 1;
    pic->i_pts = i - 2;  // before the first real frame's 0
    if (x264_encoder_encode(h_, &nals, &count, pic, &out) < 0) return false;
  }
  pic->i_qpplus1 = X264_QP_AUTO;
  return true;
}

void X264Encoder::padEdges() {
  uint8_t *luma = planes_[0];
  const size_t stride = static_cast<size_t>(strides_[0]);
  if (width_ & 1) {
    for (int y = 0; y < height_; ++y) luma[y * stride + width_] = luma[y * stride + width_ - 1];
  }
  if (height_ & 1) {
    std::memcpy(luma + height_ * stride, luma + (height_ - 1) * stride, static_cast<size_t>(even(width_)));
  }
}

int X264Encoder::encode(bool picture, bool forceIdr, int64_t pts, Output *out) {
  if (!h_) return -1;
  auto *pic = static_cast<x264_picture_t *>(picture_);
  x264_picture_t pictureOut;
  x264_nal_t *nals = nullptr;
  int count = 0;
  int size;
  if (picture) {
    padEdges();
    // A picture written past the map leaves it behind: until a picture is
    // encoded, every macroblock counts as changed.
    const bool mapped = loaded_;
    loaded_ = false;
    if (!mapped) changes_.invalidate();
    bool key = forceIdr;
    pic->i_qpplus1 = X264_QP_AUTO;
    pic->prop.mb_info = nullptr;
    pic->prop.mb_info_free = nullptr;
    if (ownRate_) {
      key = key || sinceKey_ == 0 || sinceKey_ >= keyInt_;
      const int qp = rate_.plan(planes_[0], static_cast<size_t>(strides_[0]), even(width_), even(height_), key);
      // Skipped: what changed in it stays marked for the next picture.
      if (qp < 0) return kSkipped;
      pic->i_qpplus1 = 1 + qp;
      if (mapped) pic->prop.mb_info = const_cast<uint8_t *>(changes_.flags());
    }
    pic->i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    pic->i_pts = pts;
    size = x264_encoder_encode(h_, &nals, &count, pic, &pictureOut);
    pic->prop.mb_info = nullptr;
    if (size >= 0)
      changes_.encoded();
    else
      changes_.invalidate();
    if (ownRate_ && size >= 0) {
      rate_.record(static_cast<size_t>(size));
      sinceKey_ = key ? 1 : sinceKey_ + 1;
    }
  } else {
    size = x264_encoder_encode(h_, &nals, &count, nullptr, &pictureOut);
  }
  if (size < 0) return -1;
  if (size == 0) return 0;
  out->data.clear();
  out->data.reserve(static_cast<size_t>(size));
  for (int i = 0; i < count; ++i) {
    const int type = nals[i].i_type;
    // Parameter sets travel in the format description; SEI and AUD carry
    // nothing a live receiver needs.
    if (type == NAL_SPS || type == NAL_PPS || type == NAL_SEI || type == NAL_AUD) continue;
    out->data.insert(out->data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  out->keyFrame = pictureOut.b_keyframe != 0;
  out->pts = pictureOut.i_pts;
  out->psnr = pictureOut.prop.f_psnr_avg;
  return 1;
}

int X264Encoder::delayedFrames() const { return h_ ? x264_encoder_delayed_frames(h_) : 0; }

bool X264Encoder::setBitRate(int64_t bitRate) {
  if (!h_) return false;
  if (ownRate_) {
    rate_.setBitRate(kbit(bitRate) * int64_t(1000));
    return true;
  }
  x264_param_t p;
  x264_encoder_parameters(h_, &p);
  p.rc.i_bitrate = kbit(bitRate);
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(p.rc.i_bitrate * vbvSeconds_));
  // x264 applies a reconfiguration with the next frame: state() shows it
  // from then on (and tests read it back, since reconfig reports success
  // even when it kept the old rate).
  return x264_encoder_reconfig(h_, &p) >= 0;
}

X264State X264Encoder::state() const {
  X264State st;
  if (!h_) return st;
  x264_param_t p;
  x264_encoder_parameters(h_, &p);
  st.bitRate = static_cast<int64_t>(p.rc.i_bitrate) * 1000;
  st.maxBitRate = static_cast<int64_t>(p.rc.i_vbv_max_bitrate) * 1000;
  st.bufferBits = static_cast<int64_t>(p.rc.i_vbv_buffer_size) * 1000;
  st.keyInt = p.i_keyint_max;
  st.threads = p.i_threads;
  if (ownRate_) {
    st.bitRate = st.maxBitRate = rate_.bitRate();
    st.bufferBits = rate_.bufferBits();
    st.keyInt = keyInt_;
  }
  return st;
}

}  // namespace macplatform
