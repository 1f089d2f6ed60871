// The encoder's output function and the take, driven by a script of
// operations read from the input: samples with arbitrary bytes, parameter
// sets, attachments, statuses and flags; takes; discards; and pending
// output of any size left from before. After every step the pending output
// must be exactly what the reference form gives, and no byte may be
// written outside the buffer.
#include "FuzzSupport.h"

#include <cstdio>

namespace {

namespace control = macplatform::control;
using fuzz::Bytes;

enum Op : uint8_t { kDeliver, kTake, kDiscard, kPending, kOpCount };

bool isKeyFrame(control::Attachments a) {
  return a == control::Attachments::NoNotSync || a == control::Attachments::NotSyncFalse;
}

void deliverOne(fuzz::Reader &in, fuzz::Record &record, IOSurfaceRef surface, Bytes &expected, int64_t &time) {
  const uint8_t flags = in.u8();
  const auto attachments = control::Attachments(in.u8() % 5);
  const int64_t pts = int64_t(in.u64());
  std::vector<Bytes> sets(in.u8() % 4);
  for (Bytes &set : sets) {
    set = in.bytes(1 + in.u8() % 48);
    if (set.empty()) set.push_back(0x67);
  }
  const Bytes data = in.bytes(in.u16() % (size_t(record.state.bufferSize) + 64));

  const OSStatus status = (flags & 1) ? -12902 : 0;
  const VTEncodeInfoFlags info = (flags & 2) ? kVTEncodeInfo_FrameDropped : 0;
  const bool nullSample = flags & 4;
  control::SampleSpec spec;
  spec.data = data;
  spec.pts = CMTimeMake(pts, 1000000000);
  spec.attachments = attachments;
  spec.noDataBuffer = flags & 8;
  spec.failCopy = flags & 16;
  CMFormatDescriptionRef format = sets.empty() || (flags & 32) ? nullptr : control::createFormatDescription(sets);
  spec.format = format;
  CMSampleBufferRef sample = nullSample ? nullptr : control::createSampleBuffer(spec);
  if (format != nullptr) CFRelease(format);
  if (!nullSample && sample == nullptr) return;  // the platform refused to build the sample: nothing to deliver

  fuzz::deliver(record.state, surface, status, info, sample);
  if (sample != nullptr) CFRelease(sample);
  if (status != 0 || nullSample || info != 0 || spec.noDataBuffer) return;

  time = pts / 100;
  Bytes unit;
  if (isKeyFrame(attachments) && format != nullptr) {
    for (const Bytes &set : sets) {
      unit.insert(unit.end(), {0, 0, 0, 1});
      unit.insert(unit.end(), set.begin(), set.end());
    }
  }
  const Bytes converted = fuzz::annexB(data);
  unit.insert(unit.end(), converted.begin(), converted.end());
  if (expected.size() + unit.size() > size_t(record.state.bufferSize)) {
    expected.clear();  // what does not fit takes everything pending with it
  } else if (!spec.failCopy) {
    expected.insert(expected.end(), unit.begin(), unit.end());
  }
  // A failed copy leaves the pending output as it was.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  const size_t liveBefore = control::liveObjectsTotal();
  {
    fuzz::Record record(1 + in.u16() % 2048);
    IOSurfaceRef surface = control::createSurface(2, 2);
    FUZZ_CHECK(surface != nullptr);
    Bytes expected;
    int64_t time = 0;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
      switch (in.u8() % kOpCount) {
        case kDeliver: deliverOne(in, record, surface, expected, time); break;
        case kTake: {
          int32_t length = -1;
          int64_t taken = -1;
          Byte *p = CheckEncoderOutput(&record.state, &length, &taken, false);
          if (expected.empty()) {
            FUZZ_CHECK(p == nullptr && length == 0 && taken == 0);
          } else {
            FUZZ_CHECK(p == record.state.encodedBuffer && length == int32_t(expected.size()) && taken == time);
            FUZZ_CHECK(std::memcmp(p, expected.data(), expected.size()) == 0);
            FUZZ_CHECK(pthread_mutex_unlock(&record.state.EncodeLock) == 0);
            expected.clear();
          }
          break;
        }
        case kDiscard: {
          int32_t length = -1;
          int64_t taken = -1;
          FUZZ_CHECK(CheckEncoderOutput(&record.state, &length, &taken, true) == nullptr);
          FUZZ_CHECK(length == 0 && taken == 0);
          expected.clear();
          break;
        }
        case kPending: {
          // Output left from earlier units, of any size the buffer holds.
          const size_t n = in.u16() % (size_t(record.state.bufferSize) + 1);
          expected = in.bytes(n);
          expected.resize(n, 0x5A);
          if (n) std::memcpy(record.state.encodedBuffer, expected.data(), n);
          record.state.encodedLength.store(int32_t(n));
          break;
        }
      }
      record.expectPending(expected);
      // The lock is free between steps: a take always came back.
      FUZZ_CHECK(pthread_mutex_trylock(&record.state.EncodeLock) == 0);
      FUZZ_CHECK(pthread_mutex_unlock(&record.state.EncodeLock) == 0);
    }
    CFRelease(surface);
  }
  FUZZ_CHECK(control::liveObjectsTotal() == liveBefore);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The callback prints when a unit does not fit; the fuzzer reports on
  // standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}
