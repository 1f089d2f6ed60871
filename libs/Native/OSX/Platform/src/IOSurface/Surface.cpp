// IOSurface objects and their C calls.
#include "IOSurface/Surface.h"

#include "core/Faults.h"

#include <MacPlatform/control/Core.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <new>

namespace macplatform {
namespace {

// Whether width x height with this stride fits in kMaxBytes; sets the stride.
bool sized(size_t width, size_t height, size_t *bytesPerRow) {
  // Rejects zero sizes and any width whose 4-byte rows alone pass kMaxBytes, then raises the
  // stride to at least width * 4. Dividing kMaxBytes by the height avoids an overflowing product.
  // For example, 1920 x 1080 with stride 0 gives stride 7680, and 2^30 / 1080 = 994205 ≥ 7680, so
  // the size fits.
  if (width == 0 || height == 0 || width > Surface::kMaxBytes / 4) return false;
  if (*bytesPerRow < width * 4) *bytesPerRow = width * 4;
  return *bytesPerRow <= Surface::kMaxBytes / height;
}

Surface *plain(size_t width, size_t height, size_t bytesPerRow) {
  if (!sized(width, height, &bytesPerRow)) return nullptr;
  auto *s = new Surface(width, height, bytesPerRow);
  // The constructor leaves no data when sizing or allocation failed. Releasing the only reference
  // deletes the surface.
  if (!s->data()) {
    s->release();
    return nullptr;
  }
  return s;
}

}  // namespace

Surface::Surface(size_t width, size_t height, size_t bytesPerRow)
    : Object("IOSurface"), width_(width), height_(height), bytesPerRow_(bytesPerRow) {
  // `()` zero-fills the pixels; nothrow turns an allocation failure into a null buffer.
  if (sized(width, height, &bytesPerRow_)) data_.reset(new (std::nothrow) uint8_t[bytesPerRow_ * height_]());
  // The sizes are cleared so the getters and allocSize agree with a surface that has no data.
  if (!data_) width_ = height_ = bytesPerRow_ = 0;
}

// The sizes arrive already checked by createShared. `shared_` owns the mapping and detaches it
// through Unmap.
Surface::Surface(size_t width, size_t height, size_t bytesPerRow, int shmId, uint8_t *shared)
    : Object("IOSurface"), width_(width), height_(height), bytesPerRow_(bytesPerRow), shared_(shared), shmId_(shmId) {}

Surface::~Surface() = default;

void Surface::Unmap::operator()(uint8_t *p) const { shmdt(p); }

Surface *Surface::createShared(size_t width, size_t height) {
  int32_t status = 0;
  if (injectedFailure("IOSurfaceCreate", &status)) return nullptr;
  size_t stride = width * 4;
  if (!sized(width, height, &stride) || stride != width * 4) return nullptr;
  int id = shmget(IPC_PRIVATE, stride * height, IPC_CREAT | 0600);
  // Without a segment, the caller still gets a heap surface of the same size.
  if (id < 0) return plain(width, height, stride);
  void *at = shmat(id, nullptr, 0);
  // Removed at once: the segment goes when the last user detaches, whatever
  // becomes of the process (Linux still lets the X server attach it).
  shmctl(id, IPC_RMID, nullptr);
  // The segment is already marked for removal, so a failed attach leaves nothing behind.
  if (at == reinterpret_cast<void *>(-1)) return plain(width, height, stride);
  // New segments are zeroed, as other surfaces are.
  return new Surface(width, height, stride, id, static_cast<uint8_t *>(at));
}

Surface *Surface::create(size_t width, size_t height, size_t bytesPerRow) {
  int32_t status = 0;
  if (injectedFailure("IOSurfaceCreate", &status)) return nullptr;
  return plain(width, height, bytesPerRow);
}

void Surface::decrementUseCount() {
  // Decrements without going below zero. compare_exchange_weak reloads `cur` on failure, so the
  // loop retries on a spurious failure or a concurrent change. At 0 the count stays 0.
  int32_t cur = useCount_.load();
  while (cur > 0 && !useCount_.compare_exchange_weak(cur, cur - 1)) {
  }
}

IOReturn Surface::lock(IOSurfaceLockOptions options) {
  // Any option bit other than the two known ones is refused before waiting.
  if (options & ~uint32_t{kIOSurfaceLockReadOnly | kIOSurfaceLockAvoidSync}) return kIOReturnBadArgument;
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return !writer_; });
  ++readers_;
  if (options & kIOSurfaceLockReadOnly)
    ++readOnly_;
  else
    ++readWrite_;
  return kIOReturnSuccess;
}

IOReturn Surface::unlock(IOSurfaceLockOptions options) {
  if (options & ~uint32_t{kIOSurfaceLockReadOnly | kIOSurfaceLockAvoidSync}) return kIOReturnBadArgument;
  {
    std::lock_guard<std::mutex> lock(m_);
    // An unlock must match the kind it names: a read-only unlock while only read-write locks are
    // held gives kIOReturnNotLocked.
    int &held = (options & kIOSurfaceLockReadOnly) ? readOnly_ : readWrite_;
    if (held == 0) return kIOReturnNotLocked;
    --held;
    --readers_;
    if (!(options & kIOSurfaceLockReadOnly)) seed_.fetch_add(1);
  }
  // beginWrite waiters recheck `readers_` on waking.
  cv_.notify_all();
  return kIOReturnSuccess;
}

int Surface::lockCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return readers_;
}

void Surface::beginWrite() {
  std::unique_lock<std::mutex> lock(m_);
  // A producer waits both for another producer and for every client lock.
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

bool Surface::tryBeginWrite() {
  std::lock_guard<std::mutex> lock(m_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void Surface::endWrite() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // endWrite without beginWrite changes nothing, not even the seed.
    if (!writer_) return;
    writer_ = false;
    seed_.fetch_add(1);
  }
  cv_.notify_all();
}

namespace control {
IOSurfaceRef createSurface(size_t width, size_t height, size_t bytesPerRow) {
  Surface *s = Surface::create(width, height, bytesPerRow);
  return s ? s->ref() : nullptr;
}
}  // namespace control
}  // namespace macplatform

using macplatform::Surface;

extern "C" {

IOReturn IOSurfaceLock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t *seed) {
  int32_t status;
  // The injected failure wins over every argument check.
  if (macplatform::injectedFailure("IOSurfaceLock", &status)) return status;
  Surface *s = Surface::from(buffer);
  if (!s) return kIOReturnBadArgument;
  IOReturn r = s->lock(options);
  // The seed is reported only on success and is read after locking.
  if (r == kIOReturnSuccess && seed) *seed = s->seed();
  return r;
}

IOReturn IOSurfaceUnlock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t *seed) {
  int32_t status;
  if (macplatform::injectedFailure("IOSurfaceUnlock", &status)) return status;
  Surface *s = Surface::from(buffer);
  if (!s) return kIOReturnBadArgument;
  IOReturn r = s->unlock(options);
  // Read after the unlock, so a read-write unlock already includes its bump.
  if (r == kIOReturnSuccess && seed) *seed = s->seed();
  return r;
}

void *IOSurfaceGetBaseAddress(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  // Also nullptr for an empty surface, which has no data.
  return s ? s->data() : nullptr;
}

size_t IOSurfaceGetBytesPerRow(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  return s ? s->bytesPerRow() : 0;
}

size_t IOSurfaceGetWidth(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  return s ? s->width() : 0;
}

size_t IOSurfaceGetHeight(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  return s ? s->height() : 0;
}

size_t IOSurfaceGetAllocSize(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  return s ? s->allocSize() : 0;
}

uint32_t IOSurfaceGetSeed(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  return s ? s->seed() : 0;
}

void IOSurfaceIncrementUseCount(IOSurfaceRef buffer) {
  if (Surface *s = Surface::from(buffer)) s->incrementUseCount();
}

void IOSurfaceDecrementUseCount(IOSurfaceRef buffer) {
  if (Surface *s = Surface::from(buffer)) s->decrementUseCount();
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  return s ? s->useCount() : 0;
}

Boolean IOSurfaceIsInUse(IOSurfaceRef buffer) {
  Surface *s = Surface::from(buffer);
  // In use means a positive use count; an unknown handle gives false.
  return s && s->useCount() > 0;
}

}  // extern "C"
