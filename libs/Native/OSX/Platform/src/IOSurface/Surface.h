// IOSurface: a BGRA pixel buffer with a lock and a use count.
#pragma once

#include "core/Object.h"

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
  // bytesPerRow below width * 4 is raised to width * 4. Pixels start zeroed.
  // Sizes whose buffer would overflow or exceed kMaxBytes give an empty
  // surface (0 x 0, no data): use create() to be told instead.
  Surface(size_t width, size_t height, size_t bytesPerRow);
  ~Surface() override;

  static constexpr size_t kMaxBytes = size_t{1} << 30;
  // A new surface with one reference, or nullptr for a zero or too large size.
  static Surface *create(size_t width, size_t height, size_t bytesPerRow = 0);
  // The same in a System V shared-memory segment (rows of width * 4 bytes),
  // so that an X server can write frames straight into it; a plain surface
  // where no segment can be had. Both give nullptr while "IOSurfaceCreate"
  // is made to fail.
  static Surface *createShared(size_t width, size_t height);
  // The segment's id, or -1 for memory of the process's own.
  int shmId() const { return shmId_; }

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint8_t *data() { return shared_ ? shared_.get() : data_.get(); }
  const uint8_t *data() const { return shared_ ? shared_.get() : data_.get(); }
  size_t allocSize() const { return bytesPerRow_ * height_; }

  int32_t useCount() const { return useCount_.load(); }
  void incrementUseCount() { useCount_.fetch_add(1); }
  void decrementUseCount();

  // Client locks (IOSurfaceLock, read-only or not) share with each other and
  // nest; they wait only while a producer is drawing. An unlock must match a
  // lock of the same kind, else kIOReturnNotLocked. A read-write unlock bumps
  // the seed, since the client may have written.
  IOReturn lock(IOSurfaceLockOptions options);
  IOReturn unlock(IOSurfaceLockOptions options);
  uint32_t seed() const { return seed_.load(); }
  // Number of client locks held now.
  int lockCount() const;
  // For producers: exclusive access while drawing; bumps the seed at the end.
  // beginWrite waits for client locks to go; tryBeginWrite refuses instead,
  // so a producer is never held up by a client that forgets to unlock.
  void beginWrite();
  bool tryBeginWrite();
  void endWrite();

  IOSurfaceRef ref() { return toRef<IOSurfaceRef>(this); }
  static Surface *from(IOSurfaceRef s) { return as<Surface>(s); }

 private:
  struct Unmap {
    void operator()(uint8_t *p) const;
  };
  Surface(size_t width, size_t height, size_t bytesPerRow, int shmId, uint8_t *shared);
  size_t width_, height_, bytesPerRow_;
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint8_t, Unmap> shared_;
  int shmId_ = -1;
  std::atomic<int32_t> useCount_{0};
  std::atomic<uint32_t> seed_{0};
  // Guards readers_, readOnly_, readWrite_ and writer_.
  mutable std::mutex m_;
  int readers_ = 0;  // client locks of both kinds
  int readOnly_ = 0;
  int readWrite_ = 0;
  bool writer_ = false;
  std::condition_variable cv_;
};

}  // namespace macplatform
