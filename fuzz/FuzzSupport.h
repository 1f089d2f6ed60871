// Shared by the fuzz targets: a reader over the fuzzer's bytes, a record
// with only what the encoder's output side touches, and the reference form
// of the pending output.
#pragma once

#include "CaptureEncoder.h"

#include <MacPlatform/Control.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Stops the run with a message: libFuzzer keeps the input that did it.
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond)              \
  do {                                \
    if (!(cond)) ::fuzz::fail(#cond); \
  } while (0)

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(u8()) << (8 * i);
    return v;
  }
  Bytes bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// The record's output side over a buffer of exactly `capacity` bytes, so
// that the address sanitizer sees any write past it.
class Record {
 public:
  explicit Record(size_t capacity) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    FUZZ_CHECK(pthread_mutex_init(&state.EncodeLock, &attr) == 0);
    pthread_mutexattr_destroy(&attr);
    state.encodeLockReady = true;
    state.display = 0x2A;
    state.encodedBuffer = static_cast<Byte *>(std::malloc(capacity));
    FUZZ_CHECK(state.encodedBuffer != nullptr);
    state.bufferSize = int32_t(capacity);
    state.encodedCapacity = int32_t(capacity);
  }
  ~Record() {
    std::free(state.encodedBuffer);
    pthread_mutex_destroy(&state.EncodeLock);
  }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  // The pending output must be exactly `expected`, byte for byte.
  void expectPending(const Bytes &expected) const {
    FUZZ_CHECK(state.encodedLength.load() == int32_t(expected.size()));
    FUZZ_CHECK(expected.empty() || std::memcmp(state.encodedBuffer, expected.data(), expected.size()) == 0);
  }

  CaptureState state;
};

// A sample's data as it must be appended: every 4-byte big-endian length
// prefix that has a byte after it inside the sample becomes 00 00 00 01;
// the walk ends at a length that reaches past the end.
inline Bytes annexB(Bytes data) {
  uint64_t p = 0;
  while (p + 4 < data.size()) {
    const uint64_t length = (uint64_t(data[p]) << 24) | (uint64_t(data[p + 1]) << 16) | (uint64_t(data[p + 2]) << 8) |
                            data[p + 3];
    data[p] = data[p + 1] = data[p + 2] = 0;
    data[p + 3] = 1;
    p += 4 + length;
  }
  return data;
}

// Calls the output function as the encoder does, with a frame surface that
// was retained and marked in use, and checks that it came back.
inline void deliver(CaptureState &state, IOSurfaceRef surface, OSStatus status, VTEncodeInfoFlags flags,
                    CMSampleBufferRef sample) {
  CFRetain(surface);
  IOSurfaceIncrementUseCount(surface);
  CaptureDisplayOnCompressedCallback(&state, surface, status, flags, sample);
  FUZZ_CHECK(IOSurfaceGetUseCount(surface) == 0);
  FUZZ_CHECK(CFGetRetainCount(surface) == 1);
}

}  // namespace fuzz
