// VideoToolbox: the compression session, on x264 and a thread of its own.
#include "Encoder/Bt709.h"
#include "CoreFoundation/CFTypes.h"
#include "Encoder/EncoderObjects.h"
#include "Encoder/EncoderX264.h"
#include "core/Faults.h"
#include "core/Limits.h"
#include "IOSurface/Surface.h"

#include <MacPlatform/control/Encoder.h>
#include <VideoToolbox/VideoToolbox.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sched.h>

extern "C" {
// Each key is a CFString whose text is its own name. setProperty matches keys with CFEqual, so a
// caller's key matches when its text is the same.
const CFStringRef kVTCompressionPropertyKey_ProfileLevel = CFSTR("kVTCompressionPropertyKey_ProfileLevel");
const CFStringRef kVTCompressionPropertyKey_RealTime = CFSTR("kVTCompressionPropertyKey_RealTime");
const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering =
    CFSTR("kVTCompressionPropertyKey_AllowFrameReordering");
const CFStringRef kVTCompressionPropertyKey_TransferFunction = CFSTR("kVTCompressionPropertyKey_TransferFunction");
const CFStringRef kVTCompressionPropertyKey_YCbCrMatrix = CFSTR("kVTCompressionPropertyKey_YCbCrMatrix");
const CFStringRef kVTCompressionPropertyKey_ColorPrimaries = CFSTR("kVTCompressionPropertyKey_ColorPrimaries");
const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate = CFSTR("kVTCompressionPropertyKey_ExpectedFrameRate");
const CFStringRef kVTCompressionPropertyKey_AverageBitRate = CFSTR("kVTCompressionPropertyKey_AverageBitRate");
const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval =
    CFSTR("kVTCompressionPropertyKey_MaxKeyFrameInterval");
const CFStringRef kVTProfileLevel_H264_Main_AutoLevel = CFSTR("kVTProfileLevel_H264_Main_AutoLevel");
const CFStringRef kVTEncodeFrameOptionKey_ForceKeyFrame = CFSTR("kVTEncodeFrameOptionKey_ForceKeyFrame");
const CFStringRef kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder =
    CFSTR("kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder");
const CFStringRef kVTVideoEncoderSpecification_EnableLowLatencyRateControl =
    CFSTR("kVTVideoEncoderSpecification_EnableLowLatencyRateControl");
}

namespace macplatform {
namespace {

// ultrafast with CABAC turned back on (ultrafast alone turns it off and the
// stream falls to Constrained Baseline). On text, a scrolling page and a
// small video area at 1080p it costs about 0.7 x the CPU of superfast at the
// same bit rate, with PSNR within 0.2 dB of it (bench/bench_x264_settings).
constexpr const char *kDefaultPreset = "ultrafast";
// Applied only when neither a preset nor options have been set; setting a preset alone drops it.
constexpr const char *kDefaultOptions = "cabac=1";
// Pixels per second one sliced thread is given: about a fifth of what one
// core encodes at this preset (some 300 Mpixel/s on screen content), so
// that even a key frame (four to five P frames' work) is done within its
// frame time: the surface it holds is back before the display stream draws
// the next frame but one, and the pool stays at two. 1080p at 50 fps gets
// two threads, 1440p at 50 four, 2160p at 30 five (at most one per core).
constexpr double kPixelRatePerThread = 60e6;
// Used when MaxKeyFrameInterval is unset or not positive.
constexpr int kDefaultKeyInt = 250;
// In real-time mode a frame that has this many newer frames waiting behind it
// is dropped rather than encoded late.
constexpr size_t kMaxBacklog = 3;

// Read by every encoder thread at each frame, hence atomic, not locked.
std::atomic<bool> gDropsLateFrames{true};

// Guards the settings below; a leaf lock.
std::mutex gSettingsMutex;
// Checked only when a session is created; turning it off leaves existing sessions running.
bool gAvailable = true;
// 0 means the thread count is chosen from the pixel rate in settings().
int gThreads = 0;
std::string gPreset, gOptions;

// Runs at static initialisation. The bool exists only so the lambda runs once and registers a hook
// that puts every global setting back to its default.
[[maybe_unused]] const bool gResetHook = [] {
  registerResetHook([] {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gAvailable = true;
    gThreads = 0;
    gPreset.clear();
    gOptions.clear();
    gDropsLateFrames = true;
  });
  return true;
}();

// nullopt for null or non-boolean values, so callers can fall back with value_or.
std::optional<bool> booleanValue(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFBooleanGetTypeID()) return std::nullopt;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
}

// A number that converts to int64 without loss comes back exact. Otherwise the float64 reading is
// used, and only when it is finite.
std::optional<double> numberValue(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  double d = 0;
  int64_t i = 0;
  auto number = static_cast<CFNumberRef>(value);
  if (CFNumberGetValue(number, kCFNumberSInt64Type, &i)) return static_cast<double>(i);
  if (CFNumberGetValue(number, kCFNumberFloat64Type, &d) && std::isfinite(d)) return d;
  return std::nullopt;
}

// Empty for null or non-string values; the store functions treat empty as a parameter error.
std::string stringValue(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  return String::textOf(value);
}

// Unset optionals and empty strings mean that settings() picks the default.
struct Properties {
  std::string profileLevel;
  std::optional<bool> realTime, allowFrameReordering;
  std::string transferFunction, yCbCrMatrix, colorPrimaries;
  std::optional<double> expectedFrameRate;
  std::optional<int64_t> averageBitRate, maxKeyFrameInterval;
};

struct Job {
  PixelBuffer *pixels = nullptr;  // one reference, dropped once converted
  CMTime pts{};
  bool forceKeyFrame = false;
  void *refcon = nullptr;
};

// Everything the encoder thread shares with the callers. The thread holds a
// reference of its own, so the last release of the session may even come
// from inside the output callback.
struct SessionCore {
  // Fixed at creation; frames of any other size are rejected at submission and again at
  // conversion.
  int32_t width = 0, height = 0;
  CMVideoCodecType codec = 0;
  VTCompressionOutputCallback callback = nullptr;
  void *callbackRefCon = nullptr;
  bool requireHardware = false, lowLatency = false;

  // Serialises every use of `encoder` and `format` (preparation, encoding,
  // live bit-rate changes). Lock order: encoderMutex before m; never held
  // while the output callback runs.
  std::mutex encoderMutex;
  // Opened lazily by prepareLocked, on the first prepare or first frame.
  X264Encoder encoder;
  FormatDescription *format = nullptr;  // made from the encoder's headers
  // Once set, every later prepare fails at once rather than trying to open again.
  bool openFailed = false;

  // Guards the fields below it. Taken after encoderMutex; never held while
  // the output callback runs or while a frame is converted or encoded.
  std::mutex m;
  std::condition_variable wake;  // work queued, stop or flush requested
  std::condition_variable done;  // a frame called back
  std::deque<Job> queue;
  // Frames inside x264 (encoded with delay), by their x264 pts.
  std::map<int64_t, Job> inFlight;
  // A monotonic counter used as the x264 pts of each frame and as the key of inFlight.
  int64_t nextIndex = 0;
  // VTCompressionSessionCompleteFrames waits until completed reaches a snapshot of submitted.
  uint64_t submitted = 0, completed = 0;
  bool invalidated = false, prepared = false;
  bool flushRequested = false;
  Properties props;
  control::SessionInfo info;
  std::thread thread;
  std::thread::id threadId;

  // The format is created only by a successful prepareLocked, so it may still be null here.
  ~SessionCore() {
    if (format) format->release();
  }

  X264Settings settings() const;
  OSStatus prepareLocked();  // with encoderMutex held
  void run();
  void encodeJob(Job job);
  void flushEncoder();
  void emit(const X264Encoder::Output &out);
  void callBack(const Job &job, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample);
  void refreshEncoderInfo();  // with encoderMutex held
};

// Returns 1 when the affinity query fails, and never less than 1.
int coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Sliced threads by pixel rate, at most one per core the calling thread may
// run on: slices add no frame of delay, where frame threads would.
int threadsFor(double pixelsPerSecond) {
  // 1920 x 1080 at 50 fps is 103.68e6 pixels/s, and 103.68e6 / 60e6 rounds up to 2 threads. The
  // cap is the lesser of the core count and 16.
  const int wanted = static_cast<int>(std::ceil(pixelsPerSecond / kPixelRatePerThread));
  return std::clamp(wanted, 1, std::min(coresAvailable(), 16));
}

// Returns H.264 VUI code 1 (BT.709) only for the BT.709 text; empty or anything else gives 2
// (unspecified).
int vuiCode(const std::string &value, CFStringRef bt709) {
  if (value.empty()) return 2;
  return value == String::textOf(bt709) ? 1 : 2;
}

// Reads props, so callers hold m. The global settings are read under gSettingsMutex, which is a
// leaf lock taken inside m.
X264Settings SessionCore::settings() const {
  X264Settings s;
  s.width = width;
  s.height = height;
  {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    // A thread count set through control wins over the pixel-rate choice below.
    s.threads = gThreads > 0 ? gThreads : 0;
    s.preset = gPreset.empty() ? kDefaultPreset : gPreset;
    s.options = gPreset.empty() && gOptions.empty() ? kDefaultOptions : gOptions;
  }
  if (props.expectedFrameRate && *props.expectedFrameRate > 0) {
    const double fps = *props.expectedFrameRate;
    // An integral rate keeps denominator 1. Otherwise the rate is kept to three decimals: 29.97
    // becomes 29970/1000.
    if (std::fabs(fps - std::round(fps)) < 1e-9) {
      s.fpsNum = static_cast<uint32_t>(std::lround(fps));
      s.fpsDen = 1;
    } else {
      s.fpsNum = static_cast<uint32_t>(std::lround(fps * 1000));
      s.fpsDen = 1000;
    }
  }
  if (s.threads == 0) s.threads = threadsFor(double(width) * double(height) * s.fpsNum / s.fpsDen);
  if (props.averageBitRate) s.bitRate = *props.averageBitRate;
  // Caps the interval at 1 << 20 (1048576) frames so the int cast cannot overflow.
  s.keyInt = props.maxKeyFrameInterval && *props.maxKeyFrameInterval > 0
                 ? static_cast<int>(std::min<int64_t>(*props.maxKeyFrameInterval, 1 << 20))
                 : kDefaultKeyInt;
  // Real time defaults to on and reordering to off when they were never set.
  s.realTime = props.realTime.value_or(true);
  s.reorder = props.allowFrameReordering.value_or(false);
  s.colorPrimaries = vuiCode(props.colorPrimaries, kCVImageBufferColorPrimaries_ITU_R_709_2);
  s.transfer = vuiCode(props.transferFunction, kCVImageBufferTransferFunction_ITU_R_709_2);
  s.matrix = vuiCode(props.yCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2);
  // Low-latency rate control keeps the VBV short, so a burst drains fast.
  s.vbvSeconds = lowLatency ? 0.25 : 0.5;
  return s;
}

// The encoder state is read under encoderMutex, which callers hold, and copied into info under m,
// in the documented lock order.
void SessionCore::refreshEncoderInfo() {
  const X264State st = encoder.state();
  std::lock_guard<std::mutex> lock(m);
  info.encoderBitRate = st.bitRate;
  info.encoderMaxBitRate = st.maxBitRate;
  info.encoderBufferBits = st.bufferBits;
  info.encoderKeyInt = st.keyInt;
  info.encoderThreads = st.threads;
}

// Idempotent: an open encoder returns success at once. The format is built from the encoder's
// parameter sets only after a successful open.
OSStatus SessionCore::prepareLocked() {
  if (encoder.isOpen()) return 0;
  if (openFailed) return kVTVideoEncoderMalfunctionErr;
  X264Settings s;
  {
    std::lock_guard<std::mutex> lock(m);
    // settings() reads props, so m is held only for that copy.
    s = settings();
  }
  if (!encoder.open(s)) {
    openFailed = true;
    return kVTVideoEncoderMalfunctionErr;
  }
  format = new FormatDescription(codec, encoder.parameterSets());
  {
    std::lock_guard<std::mutex> lock(m);
    prepared = true;
    info.prepared = true;
  }
  refreshEncoderInfo();
  return 0;
}

// The callback runs with no lock held, so it may call back into the session. completed rises only
// after it returns, so a CompleteFrames waiter wakes only once the callback has finished. A null
// sample counts as a drop.
void SessionCore::callBack(const Job &job, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
  callback(callbackRefCon, job.refcon, status, flags, sample);
  std::lock_guard<std::mutex> lock(m);
  ++completed;
  if (sample) {
    ++info.framesEmitted;
  } else {
    ++info.framesDropped;
  }
  done.notify_all();
}

// Looks the job up by the pts x264 returned; an output whose pts is not in flight is ignored.
void SessionCore::emit(const X264Encoder::Output &out) {
  Job job;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = inFlight.find(out.pts);
    if (it == inFlight.end()) return;
    job = it->second;
    inFlight.erase(it);
    if (out.keyFrame) ++info.keyFrames;
  }
  auto *block = new BlockBuffer(out.data);
  auto *sample =
      new SampleBuffer(block, format, job.pts, makeSampleAttachments(out.keyFrame ? nullptr : kCFBooleanTrue));
  block->release();
  callBack(job, 0, 0, sample->ref());
  sample->release();
}

// Prepares lazily. The IOSurface is locked read-only only while load() reads it, and the pixel
// buffer is released before encoding, whether or not the conversion succeeded.
void SessionCore::encodeJob(Job job) {
  std::unique_lock<std::mutex> encoderLock(encoderMutex);
  OSStatus status = prepareLocked();
  bool converted = false;
  if (status == 0) {
    Surface *surface = job.pixels->surface();
    IOSurfaceRef ref = surface->ref();
    if (IOSurfaceLock(ref, kIOSurfaceLockReadOnly, nullptr) == kIOReturnSuccess) {
      const auto *base = static_cast<const uint8_t *>(IOSurfaceGetBaseAddress(ref));
      // A surface that no longer matches the session size is not read; the frame is reported
      // dropped with kVTParameterErr.
      if (base && surface->width() == static_cast<size_t>(width) && surface->height() == static_cast<size_t>(height)) {
        encoder.load(base, IOSurfaceGetBytesPerRow(ref));
        converted = true;
      }
      IOSurfaceUnlock(ref, kIOSurfaceLockReadOnly, nullptr);
    }
    if (!converted) status = kVTParameterErr;
  }
  job.pixels->release();
  job.pixels = nullptr;
  // encoderMutex is released first, because it must never be held while the output callback runs.
  if (!converted) {
    encoderLock.unlock();
    callBack(job, status, kVTEncodeInfo_FrameDropped, nullptr);
    return;
  }
  // The job is registered in inFlight before encode(), because x264 may return this frame at once
  // or hold it and return an earlier one.
  int64_t index;
  {
    std::lock_guard<std::mutex> lock(m);
    index = nextIndex++;
    inFlight.emplace(index, job);
  }
  X264Encoder::Output out;
  const int r = encoder.encode(true, job.forceKeyFrame, index, &out);
  refreshEncoderInfo();
  encoderLock.unlock();
  // For r == 0 nothing is emitted: the frame stays in inFlight until x264 returns it or
  // flushEncoder reports it.
  if (r < 0 || r == X264Encoder::kSkipped) {
    {
      std::lock_guard<std::mutex> lock(m);
      inFlight.erase(index);
    }
    // A skipped frame is a drop, as a rate-limited encoder reports one.
    callBack(job, r < 0 ? kVTVideoEncoderMalfunctionErr : 0, kVTEncodeInfo_FrameDropped, nullptr);
  } else if (r > 0) {
    emit(out);
  }
}

// Drains x264's delayed frames, taking encoderMutex per frame so other calls can interleave. Jobs
// still in inFlight are then reported dropped in ascending pts order.
void SessionCore::flushEncoder() {
  for (;;) {
    X264Encoder::Output out;
    int r;
    {
      std::lock_guard<std::mutex> encoderLock(encoderMutex);
      if (!encoder.isOpen() || encoder.delayedFrames() <= 0) break;
      r = encoder.encode(false, false, 0, &out);
    }
    if (r <= 0) break;
    emit(out);
  }
  // Anything x264 never gave back still owes its callback.
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lock(m);
      if (inFlight.empty()) break;
      job = inFlight.begin()->second;
      inFlight.erase(inFlight.begin());
    }
    callBack(job, 0, kVTEncodeInfo_FrameDropped, nullptr);
  }
}

// Holds m except while a frame is handled or flushed. Queued frames always go before a flush, so a
// flush covers everything submitted before it.
void SessionCore::run() {
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    wake.wait(lock, [&] { return invalidated || flushRequested || !queue.empty(); });
    if (!queue.empty()) {
      Job job = queue.front();
      queue.pop_front();
      // Late means at least kMaxBacklog newer frames are already waiting. With three queued behind
      // it, a frame is dropped. Forced key frames and sessions with real time turned off are never
      // dropped this way.
      const bool late = props.realTime.value_or(true) && !job.forceKeyFrame && queue.size() >= kMaxBacklog &&
                        gDropsLateFrames.load(std::memory_order_relaxed);
      // After invalidation, every frame still queued is reported dropped rather than encoded.
      const bool drop = invalidated || late;
      lock.unlock();
      if (drop) {
        job.pixels->release();
        job.pixels = nullptr;
        callBack(job, 0, kVTEncodeInfo_FrameDropped, nullptr);
      } else {
        encodeJob(job);
      }
      lock.lock();
      continue;
    }
    if (flushRequested || invalidated) {
      // Cleared before unlocking, so a request that arrives during the flush triggers another
      // pass.
      flushRequested = false;
      lock.unlock();
      flushEncoder();
      lock.lock();
      done.notify_all();
      // The thread ends only after invalidation, once a final flush has emptied both the queue and
      // inFlight.
      if (invalidated && queue.empty()) break;
    }
  }
}

class CompressionSession final : public Object {
 public:
  // Shares the core with the encoder thread; the destructor invalidates and joins, or detaches
  // when on the encoder thread.
  explicit CompressionSession(std::shared_ptr<SessionCore> core)
      : Object("VTCompressionSession"), core_(std::move(core)) {}
  ~CompressionSession() override { invalidate(); }
  SessionCore &core() { return *core_; }

  void start() {
    std::shared_ptr<SessionCore> c = core_;
    std::lock_guard<std::mutex> lock(c->m);
    // The thread holds its own shared_ptr, so the core outlives the session object. run() blocks
    // on m until threadId has been stored here.
    c->thread = std::thread([c] { c->run(); });
    c->threadId = c->thread.get_id();
  }

  // Only the first call does anything; later calls return at the flag check.
  void invalidate() {
    SessionCore &c = *core_;
    {
      std::lock_guard<std::mutex> lock(c.m);
      if (c.invalidated) return;
      c.invalidated = true;
      c.info.invalidated = true;
      c.wake.notify_all();
    }
    if (!c.thread.joinable()) return;
    if (std::this_thread::get_id() == c.threadId) {
      // Called back into from the encoder thread: it finishes on its own.
      c.thread.detach();
    } else {
      c.thread.join();
    }
  }

  static CompressionSession *from(CFTypeRef cf) { return as<CompressionSession>(cf); }

 private:
  std::shared_ptr<SessionCore> core_;
};

// Only H.264 Main AutoLevel is accepted, and only for an H.264 session. A missing or non-string
// value is a parameter error.
OSStatus storeProfileLevel(const SessionCore &c, CFTypeRef value, Properties &p) {
  const std::string v = stringValue(value);
  if (v.empty()) return kVTParameterErr;
  // An HEVC encoder has no H.264 profiles.
  if (v != String::textOf(kVTProfileLevel_H264_Main_AutoLevel) || c.codec != kCMVideoCodecType_H264)
    return kVTPropertyNotSupportedErr;
  p.profileLevel = v;
  return 0;
}

OSStatus storeBoolean(CFTypeRef value, std::optional<bool> &field) {
  auto v = booleanValue(value);
  if (!v) return kVTParameterErr;
  field = *v;
  return 0;
}

// The conversion is BT.709 only, so only BT.709 can be described.
OSStatus storeBt709(CFTypeRef value, CFStringRef bt709, std::string &field) {
  const std::string v = stringValue(value);
  if (v.empty()) return kVTParameterErr;
  if (v != String::textOf(bt709)) return kVTPropertyNotSupportedErr;
  field = v;
  return 0;
}

// Only an upper bound is checked, so negative rates are stored.
OSStatus storeFrameRate(CFTypeRef value, std::optional<double> &field) {
  auto v = numberValue(value);
  // 0 or less means "not known": the encoder assumes 30 frames/s.
  if (!v || *v > 1000) return kVTParameterErr;
  field = *v;
  return 0;
}

// Checks the range before converting, and the cast drops any fraction: 1500.7 becomes 1500.
OSStatus storeInteger(CFTypeRef value, double lo, double hi, std::optional<int64_t> &field) {
  auto v = numberValue(value);
  if (!v || *v < lo || *v > hi) return kVTParameterErr;
  field = static_cast<int64_t>(*v);
  return 0;
}

// Unknown keys are rejected before any lock is taken. The value is checked on a copy of props, and
// the copy replaces c.props only once every check has passed. encoderMutex is held throughout, so
// the session cannot become prepared between the prepared check and setBitRate.
OSStatus setProperty(SessionCore &c, CFStringRef key, CFTypeRef value) {
  // How each property is checked and stored; a live one may still change
  // once the session is prepared.
  using Store = OSStatus (*)(const SessionCore &, CFTypeRef, Properties &);
  const struct {
    CFStringRef key;
    bool live;
    Store store;
  } properties[] = {
      {kVTCompressionPropertyKey_ProfileLevel, false, storeProfileLevel},
      {kVTCompressionPropertyKey_RealTime, false,
       [](const SessionCore &, CFTypeRef v, Properties &p) { return storeBoolean(v, p.realTime); }},
      {kVTCompressionPropertyKey_AllowFrameReordering, false,
       [](const SessionCore &, CFTypeRef v, Properties &p) { return storeBoolean(v, p.allowFrameReordering); }},
      {kVTCompressionPropertyKey_TransferFunction, false,
       [](const SessionCore &, CFTypeRef v, Properties &p) {
         return storeBt709(v, kCVImageBufferTransferFunction_ITU_R_709_2, p.transferFunction);
       }},
      {kVTCompressionPropertyKey_YCbCrMatrix, false,
       [](const SessionCore &, CFTypeRef v, Properties &p) {
         return storeBt709(v, kCVImageBufferYCbCrMatrix_ITU_R_709_2, p.yCbCrMatrix);
       }},
      {kVTCompressionPropertyKey_ColorPrimaries, false,
       [](const SessionCore &, CFTypeRef v, Properties &p) {
         return storeBt709(v, kCVImageBufferColorPrimaries_ITU_R_709_2, p.colorPrimaries);
       }},
      {kVTCompressionPropertyKey_ExpectedFrameRate, false,
       [](const SessionCore &, CFTypeRef v, Properties &p) { return storeFrameRate(v, p.expectedFrameRate); }},
      {kVTCompressionPropertyKey_AverageBitRate, true,
       [](const SessionCore &, CFTypeRef v, Properties &p) { return storeInteger(v, 1000, 2e9, p.averageBitRate); }},
      {kVTCompressionPropertyKey_MaxKeyFrameInterval, false,
       [](const SessionCore &, CFTypeRef v, Properties &p) { return storeInteger(v, 0, 1e9, p.maxKeyFrameInterval); }},
  };

  const auto *property = std::find_if(std::begin(properties), std::end(properties),
                                      [&](const auto &known) { return CFEqual(key, known.key) != 0; });
  if (property == std::end(properties)) return kVTPropertyNotSupportedErr;

  std::lock_guard<std::mutex> encoderLock(c.encoderMutex);
  Properties p;
  {
    std::lock_guard<std::mutex> lock(c.m);
    p = c.props;
  }
  if (OSStatus status = property->store(c, value, p); status != 0) return status;
  const bool live = property->live;

  bool prepared;
  {
    std::lock_guard<std::mutex> lock(c.m);
    // Store errors are reported before this check, so a bad value on an invalidated session gives
    // the store's error.
    if (c.invalidated) return kVTInvalidSessionErr;
    prepared = c.prepared;
  }
  if (prepared) {
    // After prepare, only a live key may change, and AverageBitRate is the only one. So
    // averageBitRate was just stored and the dereference has a value.
    if (!live) return kVTPropertyNotSupportedErr;
    if (!c.encoder.setBitRate(*p.averageBitRate)) return kVTParameterErr;
  }
  {
    std::lock_guard<std::mutex> lock(c.m);
    c.props = p;
    c.info.profileLevel = p.profileLevel;
    c.info.realTime = p.realTime;
    c.info.allowFrameReordering = p.allowFrameReordering;
    c.info.transferFunction = p.transferFunction;
    c.info.yCbCrMatrix = p.yCbCrMatrix;
    c.info.colorPrimaries = p.colorPrimaries;
    // info keeps the frame rate rounded to an integer, so 29.97 shows as 30.
    if (p.expectedFrameRate) c.info.expectedFrameRate = static_cast<int64_t>(std::llround(*p.expectedFrameRate));
    c.info.averageBitRate = p.averageBitRate;
    c.info.maxKeyFrameInterval = p.maxKeyFrameInterval;
  }
  return 0;
}

}  // namespace

namespace control {

// Affects only sessions created afterwards.
void setEncoderAvailable(bool available) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gAvailable = available;
}

// Clamped to 0..16, where 0 selects the pixel-rate choice. Like the preset and options, it is read
// when a session opens its encoder.
void setEncoderThreads(int threads) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gThreads = std::clamp(threads, 0, 16);
}

void setEncoderPreset(std::string_view preset) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gPreset = std::string(preset);
}

const char *defaultEncoderPreset() { return kDefaultPreset; }

void setEncoderOptions(std::string_view options) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gOptions = std::string(options);
}

const char *defaultEncoderOptions() { return kDefaultOptions; }

// Read by every encoder thread for each frame, so this takes effect on running sessions.
void setEncoderDropsLateFrames(bool drops) { gDropsLateFrames = drops; }

// Returns an empty SessionInfo for anything that is not a compression session; framesSubmitted is
// filled from the live counter.
SessionInfo sessionInfo(VTCompressionSessionRef session) {
  CompressionSession *s = CompressionSession::from(session);
  if (!s) return {};
  std::lock_guard<std::mutex> lock(s->core().m);
  SessionInfo info = s->core().info;
  info.framesSubmitted = s->core().submitted;
  return info;
}

// Strides must cover the rounded-up widths. For width 5, bgraStride ≥ 20, yStride ≥ 5, and uStride
// and vStride ≥ 3. An AVX2 request on a CPU without AVX2 runs the baseline form.
bool convertBgraToI420(Bt709Kernel kernel, const uint8_t *bgra, size_t bgraStride, int width, int height, uint8_t *y,
                       size_t yStride, uint8_t *u, size_t uStride, uint8_t *v, size_t vStride) {
  if (!bgra || !y || !u || !v || width < 1 || height < 1) return false;
  const size_t w = static_cast<size_t>(width), cw = (w + 1) / 2;
  if (bgraStride < w * 4 || yStride < w || uStride < cw || vStride < cw) return false;
  bt709::Frame f{bgra, bgraStride, width, height, y, u, v, yStride, uStride, vStride};
  switch (kernel) {
    case Bt709Kernel::Reference: bt709::convertReference(f); break;
    case Bt709Kernel::Baseline: bt709::convertBaseline(f); break;
    case Bt709Kernel::Avx2: (bt709::cpuHasAvx2() ? bt709::convertAvx2 : bt709::convertBaseline)(f); break;
    case Bt709Kernel::Auto: bt709::bestKernel()(f); break;
  }
  return true;
}

bool cpuHasAvx2() { return bt709::cpuHasAvx2(); }
const char *autoKernelName() { return bt709::bestKernelName(); }

}  // namespace control
}  // namespace macplatform

using macplatform::CompressionSession;
using macplatform::PixelBuffer;
using macplatform::SessionCore;

extern "C" {

// The output pointer is nulled before any check. Checks then run in order: injected failure,
// arguments and size (2..kMaxSide), codec, availability, source pixel format. The encoder thread
// starts here, but x264 opens only at prepare or at the first frame.
OSStatus VTCompressionSessionCreate(CFAllocatorRef, int32_t width, int32_t height, CMVideoCodecType codecType,
                                    CFDictionaryRef encoderSpecification, CFDictionaryRef sourceImageBufferAttributes,
                                    CFAllocatorRef, VTCompressionOutputCallback outputCallback,
                                    void *outputCallbackRefCon, VTCompressionSessionRef *compressionSessionOut) {
  if (compressionSessionOut) *compressionSessionOut = nullptr;
  int32_t status = 0;
  if (macplatform::injectedFailure("VTCompressionSessionCreate", &status)) return status;
  if (!compressionSessionOut || !outputCallback || width < 2 || height < 2 || width > int32_t(macplatform::kMaxSide) ||
      height > int32_t(macplatform::kMaxSide)) {
    return kVTParameterErr;
  }
  if (codecType != kCMVideoCodecType_H264 && codecType != kCMVideoCodecType_HEVC) {
    return kVTCouldNotFindVideoEncoderErr;
  }
  {
    std::lock_guard<std::mutex> lock(macplatform::gSettingsMutex);
    if (!macplatform::gAvailable) return kVTVideoEncoderNotAvailableNowErr;
  }
  if (sourceImageBufferAttributes) {
    CFTypeRef format = CFDictionaryGetValue(sourceImageBufferAttributes, kCVPixelBufferPixelFormatTypeKey);
    auto v = macplatform::numberValue(format);
    // A pixel format given in the attributes must be 32BGRA; leaving it out is accepted.
    if (format && (!v || *v != static_cast<double>(kCVPixelFormatType_32BGRA))) return kVTPixelTransferNotSupportedErr;
  }
  auto core = std::make_shared<SessionCore>();
  core->width = width;
  core->height = height;
  core->codec = codecType;
  core->callback = outputCallback;
  core->callbackRefCon = outputCallbackRefCon;
  if (encoderSpecification) {
    // x264 is the platform's one encoder and stands for the hardware one, so
    // the requirement is always met.
    core->requireHardware =
        macplatform::booleanValue(
            CFDictionaryGetValue(encoderSpecification,
                                 kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder))
            .value_or(false);
    core->lowLatency =
        macplatform::booleanValue(
            CFDictionaryGetValue(encoderSpecification, kVTVideoEncoderSpecification_EnableLowLatencyRateControl))
            .value_or(false);
  }
  core->info.valid = true;
  core->info.width = width;
  core->info.height = height;
  core->info.codec = codecType;
  core->info.requireHardware = core->requireHardware;
  core->info.lowLatencyRateControl = core->lowLatency;
  auto *session = new CompressionSession(core);
  session->start();
  *compressionSessionOut = macplatform::toRef<VTCompressionSessionRef>(session);
  return 0;
}

OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef propertyKey, CFTypeRef propertyValue) {
  CompressionSession *s = CompressionSession::from(session);
  if (!s) return kVTInvalidSessionErr;
  int32_t status = 0;
  if (macplatform::injectedFailure("VTSessionSetProperty", &status)) return status;
  const std::string name = macplatform::String::textOf(propertyKey);
  // A key with no text is a parameter error. A per-key injected failure is consulted only when
  // that call is injectable.
  if (name.empty()) return kVTParameterErr;
  const std::string perKey = "VTSessionSetProperty:" + name;
  if (macplatform::injectableCall(perKey) && macplatform::injectedFailure(perKey.c_str(), &status)) return status;
  return macplatform::setProperty(s->core(), propertyKey, propertyValue);
}

OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session) {
  CompressionSession *s = CompressionSession::from(session);
  if (!s) return kVTInvalidSessionErr;
  int32_t status = 0;
  if (macplatform::injectedFailure("VTCompressionSessionPrepareToEncodeFrames", &status)) return status;
  SessionCore &c = s->core();
  // encoderMutex before m, the documented lock order; prepareLocked needs encoderMutex held.
  std::lock_guard<std::mutex> encoderLock(c.encoderMutex);
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (c.invalidated) return kVTInvalidSessionErr;
  }
  return c.prepareLocked();
}

OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime, CFDictionaryRef frameProperties,
                                         void *sourceFrameRefcon, VTEncodeInfoFlags *infoFlagsOut) {
  // Returns at once with kVTEncodeInfo_Asynchronous. The frame is converted later on the encoder
  // thread, which also drops the reference retained here.
  if (infoFlagsOut) *infoFlagsOut = 0;
  CompressionSession *s = CompressionSession::from(session);
  if (!s) return kVTInvalidSessionErr;
  int32_t status = 0;
  if (macplatform::injectedFailure("VTCompressionSessionEncodeFrame", &status)) return status;
  SessionCore &c = s->core();
  PixelBuffer *pixels = PixelBuffer::from(imageBuffer);
  if (!pixels) return kVTParameterErr;
  if (pixels->surface()->width() != static_cast<size_t>(c.width) ||
      pixels->surface()->height() != static_cast<size_t>(c.height)) {
    return kVTParameterErr;
  }
  bool force = false;
  if (frameProperties) {
    force = macplatform::booleanValue(CFDictionaryGetValue(frameProperties, kVTEncodeFrameOptionKey_ForceKeyFrame))
                .value_or(false);
  }
  // Validation runs before m is taken; the invalidated check and the queue push happen together
  // under m.
  std::lock_guard<std::mutex> lock(c.m);
  if (c.invalidated) return kVTInvalidSessionErr;
  pixels->retain();
  c.queue.push_back(macplatform::Job{pixels, presentationTimeStamp, force, sourceFrameRefcon});
  ++c.submitted;
  c.info.lastForceKeyFrame = force;
  c.wake.notify_all();
  if (infoFlagsOut) *infoFlagsOut = kVTEncodeInfo_Asynchronous;
  return 0;
}

// Waits only for frames submitted before the call. The flush request also makes x264 give back
// delayed frames, so they are counted. Invalidation ends the wait early, and the call still
// returns 0.
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session, CMTime) {
  CompressionSession *s = CompressionSession::from(session);
  if (!s) return kVTInvalidSessionErr;
  SessionCore &c = s->core();
  std::unique_lock<std::mutex> lock(c.m);
  if (c.invalidated) return kVTInvalidSessionErr;
  // From inside the output callback the wait could never end.
  if (std::this_thread::get_id() == c.threadId) return kVTParameterErr;
  const uint64_t target = c.submitted;
  c.flushRequested = true;
  c.wake.notify_all();
  c.done.wait(lock, [&] { return c.completed >= target || c.invalidated; });
  return 0;
}

// Null or non-session values are ignored. Repeat calls do nothing after the first.
void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
  CompressionSession *s = CompressionSession::from(session);
  if (s) s->invalidate();
}

}  // extern "C"
