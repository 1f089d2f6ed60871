// IOSurface: a BGRA pixel buffer with a lock and a use count.
#pragma once

#include "Object.h"

#include <IOSurface/IOSurface.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace macplatform {

class Surface final : public Object {
 public:
  // bytesPerRow below width * 4 is raised to width * 4.
  Surface(size_t width, size_t height, size_t bytesPerRow);
  ~Surface() override;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint8_t *data() { return data_.get(); }
  const uint8_t *data() const { return data_.get(); }
  size_t allocSize() const { return bytesPerRow_ * height_; }

  int32_t useCount() const { return useCount_.load(); }
  void incrementUseCount() { useCount_.fetch_add(1); }
  void decrementUseCount();

  // Readers (IOSurfaceLock read-only) share; writers (the display stream
  // drawing a frame) exclude everyone. Lock counts are per surface.
  IOReturn lock(IOSurfaceLockOptions options);
  IOReturn unlock(IOSurfaceLockOptions options);
  uint32_t seed() const { return seed_.load(); }
  // For producers: exclusive access while drawing; bumps the seed.
  void beginWrite();
  void endWrite();

  IOSurfaceRef ref() { return toRef<IOSurfaceRef>(this); }
  static Surface *from(IOSurfaceRef s) { return as<Surface>(s); }

 private:
  size_t width_, height_, bytesPerRow_;
  std::unique_ptr<uint8_t[]> data_;
  std::atomic<int32_t> useCount_{0};
  std::atomic<uint32_t> seed_{0};
  std::mutex m_;
  int readers_ = 0;
  bool writer_ = false;
  std::condition_variable cv_;
};

}  // namespace macplatform
