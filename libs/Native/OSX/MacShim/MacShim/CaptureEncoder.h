// The encoder side of a capture stream: the session made at creation, the
// output function that gathers Annex-B access units, and the take.
#pragma once

#include "CaptureState.h"

#include <CoreMedia/CoreMedia.h>
#include <VideoToolbox/VideoToolbox.h>

extern const char *const kCaptureCreateSignature;

// The average bit rate used when 0 is requested, by pixel count.
int32_t CaptureDefaultBitrate(int32_t outputWidth, int32_t outputHeight);

// The capacity of an encoded stream's buffer: the raw frame's size, but at
// least room for one key frame (parameter sets, encoder info and an intra
// picture at the largest size a macroblock can take).
int32_t CaptureEncodedCapacity(int32_t outputWidth, int32_t outputHeight);

// Creation step for encoded streams: makes frameProperties,
// sourceImageBufferAttributes, the session (with `state` as its output
// reference), EncodeLock, the nine properties and the preparation. On
// failure prints its message and returns false; whatever was made stays in
// the state for the creation's tear-down.
bool CaptureEncoderCreate(CaptureState *state, FrameSubType videoSubType, int32_t fps, int32_t bitrate);

void CaptureDisplayOnCompressedCallback(void *outputCallbackRefCon, void *sourceFrameRefCon, OSStatus status,
                                        VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer);

// Takes (discard false) or drops (discard true) the pending output. A
// non-NULL result is encodedBuffer with EncodeLock held by the caller, valid
// until CaptureDisplayStreamUnlockFrame with that pointer.
Byte *CheckEncoderOutput(CaptureState *state, int32_t *length, int64_t *presentationTime, bool discard);
