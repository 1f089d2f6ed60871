// VideoToolbox as the library uses it: the compression session.
//
// The platform's one encoder is H.264 on x264, which counts as the hardware
// encoder. Each session encodes on a thread of its own: the output callback
// is never called inside VTCompressionSessionEncodeFrame, and every frame that
// was accepted gets exactly one callback, in submission order (a sample
// buffer, or kVTEncodeInfo_FrameDropped with a NULL sample). A submission that
// fails returns its error and gets no callback.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpaqueVTCompressionSession *VTCompressionSessionRef;
typedef CFTypeRef VTSessionRef;
typedef uint32_t VTEncodeInfoFlags;
enum { kVTEncodeInfo_Asynchronous = 1u << 0, kVTEncodeInfo_FrameDropped = 1u << 1 };

// Our own codes, in the range the system uses for VideoToolbox.
enum {
  kVTPropertyNotSupportedErr = -12900,
  kVTPropertyReadOnlyErr = -12901,
  kVTParameterErr = -12902,
  kVTInvalidSessionErr = -12903,
  kVTAllocationFailedErr = -12904,
  kVTPixelTransferNotSupportedErr = -12905,
  kVTCouldNotFindVideoEncoderErr = -12908,
  kVTVideoEncoderMalfunctionErr = -12912,
  kVTVideoEncoderNotAvailableNowErr = -12915,
};

// Called on the session's encoder thread. `sampleBuffer` is valid during the
// call only (retain it to keep it). `status` is 0, or the encoder's error
// with a NULL sample.
typedef void (*VTCompressionOutputCallback)(void *outputCallbackRefCon, void *sourceFrameRefCon, OSStatus status,
                                            VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer);

// Session property keys.
extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;          // CFString, a kVTProfileLevel_*
extern const CFStringRef kVTCompressionPropertyKey_RealTime;              // CFBoolean
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;  // CFBoolean (only false is accepted)
extern const CFStringRef kVTCompressionPropertyKey_TransferFunction;      // CFString, kCVImageBuffer*_709_2
extern const CFStringRef kVTCompressionPropertyKey_YCbCrMatrix;           // CFString, kCVImageBuffer*_709_2
extern const CFStringRef kVTCompressionPropertyKey_ColorPrimaries;        // CFString, kCVImageBuffer*_709_2
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;     // CFNumber <= 1000 (0 or less: unknown, 30)
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;        // CFNumber 1000..2e9 bit/s; live
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval;   // CFNumber >= 0 frames (0: default 250)
extern const CFStringRef kVTProfileLevel_H264_Main_AutoLevel;

// Per-frame option: CFBoolean, true makes the frame an IDR.
extern const CFStringRef kVTEncodeFrameOptionKey_ForceKeyFrame;

// Keys of the encoder-selection dictionary given at creation (CFBoolean).
extern const CFStringRef kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder;
extern const CFStringRef kVTVideoEncoderSpecification_EnableLowLatencyRateControl;

// Makes a session for `width` x `height` (each 2..16384) BGRA frames.
// `codecType` H.264 or HEVC (HEVC sessions accept only what an HEVC encoder
// would: they refuse the H.264 profile levels, and encode H.264 otherwise).
// `outputCallback` must not be NULL. The dictionaries are read during the
// call only. Errors: kVTParameterErr (bad size, NULL callback or session
// out), kVTCouldNotFindVideoEncoderErr (other codec types),
// kVTVideoEncoderNotAvailableNowErr (encoder made unavailable through the
// control API), an injected status ("VTCompressionSessionCreate").
// On success *compressionSessionOut gets a session with one reference.
OSStatus VTCompressionSessionCreate(CFAllocatorRef allocator, int32_t width, int32_t height, CMVideoCodecType codecType,
                                    CFDictionaryRef encoderSpecification, CFDictionaryRef sourceImageBufferAttributes,
                                    CFAllocatorRef compressedDataAllocator, VTCompressionOutputCallback outputCallback,
                                    void *outputCallbackRefCon, VTCompressionSessionRef *compressionSessionOut);

// Sets one property (see the keys above). Before preparation a property is
// recorded and used when the encoder opens; afterwards only the average bit
// rate is applied (live, without a key frame) and other keys are refused
// with kVTPropertyNotSupportedErr. Errors: kVTInvalidSessionErr (NULL, foreign or invalidated
// session), kVTParameterErr (value of the wrong type or out of range),
// kVTPropertyNotSupportedErr (unknown key, a value the encoder cannot do),
// an injected status ("VTSessionSetProperty" for every key, or
// "VTSessionSetProperty:<key>" for one key, e.g.
// "VTSessionSetProperty:kVTCompressionPropertyKey_AverageBitRate").
OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef propertyKey, CFTypeRef propertyValue);

// Opens the encoder with the properties set so far. Called again: no effect.
// EncodeFrame prepares implicitly when this was never called.
// Errors: kVTInvalidSessionErr, kVTVideoEncoderMalfunctionErr (x264 refused
// the settings), an injected status ("VTCompressionSessionPrepareToEncodeFrames").
OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session);

// Queues one frame. The session keeps `imageBuffer` (and so its surface)
// until the frame has been converted. `frameProperties` may be NULL; it is
// read during the call. `sourceFrameRefcon` comes back in the frame's
// callback. `infoFlagsOut` may be NULL; it gets kVTEncodeInfo_Asynchronous.
// Errors (no callback follows): kVTInvalidSessionErr (NULL, foreign or
// invalidated session), kVTParameterErr (NULL or foreign image buffer, or a
// pixel buffer not of the session's size), an injected status
// ("VTCompressionSessionEncodeFrame").
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration, CFDictionaryRef frameProperties,
                                         void *sourceFrameRefcon, VTEncodeInfoFlags *infoFlagsOut);

// Returns when every frame submitted before the call has called back (any
// `completeUntilPresentationTimeStamp`, kCMTimeInvalid included, means all).
// Must not be called from the output callback. Errors: kVTInvalidSessionErr.
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session, CMTime completeUntilPresentationTimeStamp);

// Ends the session: frames still queued call back with
// kVTEncodeInfo_FrameDropped; when it returns no callback runs or will run,
// and later submissions fail with kVTInvalidSessionErr. Idempotent. A session
// released without it is invalidated by its last release. Must not be called
// from the output callback.
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);

#ifdef __cplusplus
}
#endif
