// The length-prefix walk: the whole input is one sample, appended to an
// empty output whose capacity is exactly the sample's size. The result
// must be the sample with its prefixes replaced and nothing written
// outside it.
#include "FuzzSupport.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace control = macplatform::control;
  if (size == 0 || size > (1u << 16)) return 0;
  const size_t liveBefore = control::liveObjectsTotal();
  {
    fuzz::Record record(size);
    IOSurfaceRef surface = control::createSurface(2, 2);
    FUZZ_CHECK(surface != nullptr);
    control::SampleSpec spec;
    spec.data.assign(data, data + size);
    spec.pts = CMTimeMake(1234500, 1000000000);
    spec.attachments = control::Attachments::NotSyncTrue;
    CMSampleBufferRef sample = control::createSampleBuffer(spec);
    FUZZ_CHECK(sample != nullptr);
    fuzz::deliver(record.state, surface, 0, 0, sample);
    record.expectPending(fuzz::annexB(spec.data));
    FUZZ_CHECK(record.state.lastEncodedTime.load() == 12345);

    int32_t length = 0;
    int64_t time = 0;
    Byte *taken = CheckEncoderOutput(&record.state, &length, &time, false);
    FUZZ_CHECK(taken == record.state.encodedBuffer && length == int32_t(size) && time == 12345);
    FUZZ_CHECK(pthread_mutex_unlock(&record.state.EncodeLock) == 0);
    record.expectPending({});
    CFRelease(sample);
    CFRelease(surface);
  }
  FUZZ_CHECK(control::liveObjectsTotal() == liveBefore);
  return 0;
}

// The callback prints when an access unit does not fit; keep the fuzzer's
// output readable.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}
