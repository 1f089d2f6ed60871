// IOSurface: geometry, locks, use counts and refusals.
#include "LeakCheck.h"

#include <IOSurface/IOSurface.h>
#include <MacPlatform/control/Core.h>

#include <cstring>

// The producer side of a surface is internal to the layer.
#include "IOSurface/Surface.h"

namespace {

namespace control = macplatform::control;
using macshim_test::LeakCheckedTest;

// Tests IOSurface objects made through control::createSurface. A table of sizes checks the row
// stride chosen for a requested bytes-per-row and that the whole allocation can be written; fixed
// cases check read-only lock pairing, the producer-side write gate, the use count and refusals.
// Surface::from reaches the producer object behind a client reference: its tryBeginWrite fails
// while a client lock is held or a write is open, and endWrite moves the seed on. Each case
// releases the surfaces it creates so the leak check balances.
struct Geometry {
  size_t width, height, bytesPerRowAsked, bytesPerRow;
};

// Adds the leak check to a parameterised suite.
class SurfaceGeometry : public macshim_test::LeakCheckedTestWithParam<Geometry> {};

TEST_P(SurfaceGeometry, StrideIsAtLeastTheRowAndTheWholeBufferIsWritable) {
  const Geometry &g = GetParam();
  // A requested stride of 0 lets the surface choose its own.
  IOSurfaceRef s = control::createSurface(g.width, g.height, g.bytesPerRowAsked);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(IOSurfaceGetWidth(s), g.width);
  EXPECT_EQ(IOSurfaceGetHeight(s), g.height);
  EXPECT_EQ(IOSurfaceGetBytesPerRow(s), g.bytesPerRow);
  // The allocation is exactly stride times height.
  EXPECT_EQ(IOSurfaceGetAllocSize(s), g.bytesPerRow * g.height);
  ASSERT_EQ(IOSurfaceLock(s, 0, nullptr), kIOReturnSuccess);
  // ASan checks that every byte of every row, padding included, is ours.
  std::memset(IOSurfaceGetBaseAddress(s), 0x5a, IOSurfaceGetAllocSize(s));
  EXPECT_EQ(IOSurfaceUnlock(s, 0, nullptr), kIOReturnSuccess);
  EXPECT_EQ(control::liveObjects("IOSurface"), baseline_.of("IOSurface") + 1);
  CFRelease(s);
}

// The table implies 4 bytes per pixel: 16 pixels make a 64-byte row, so asking 0 or 10 gives 64
// and asking 100 keeps 100; 1 by 1 gives 4; 256 covers 33 times 4, which is 132.
INSTANTIATE_TEST_SUITE_P(Table, SurfaceGeometry,
                         ::testing::Values(Geometry{16, 8, 0, 64}, Geometry{16, 8, 100, 100}, Geometry{16, 8, 10, 64},
                                           Geometry{1, 1, 0, 4}, Geometry{33, 3, 256, 256}));

TEST(SurfaceRefusals, ZeroOrHugeSizesGiveNull) {
  EXPECT_EQ(control::createSurface(0, 10), nullptr);
  EXPECT_EQ(control::createSurface(10, 0), nullptr);
  // SIZE_MAX / 2 by 2 pixels cannot fit once multiplied by 4 bytes; 65536 by 65536 is expected to
  // be refused as well.
  EXPECT_EQ(control::createSurface(SIZE_MAX / 2, 2), nullptr);
  EXPECT_EQ(control::createSurface(65536, 65536), nullptr);
  // A requested stride of SIZE_MAX.
  EXPECT_EQ(control::createSurface(4, 4, SIZE_MAX), nullptr);
}

class LockedSurface : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    // 8 by 8 with no stride request.
    s_ = control::createSurface(8, 8);
  }
  void TearDown() override {
    CFRelease(s_);
    LeakCheckedTest::TearDown();
  }
  IOSurfaceRef s_;
};

TEST_F(LockedSurface, UnlockMustMatchALockOfTheSameKind) {
  // Unlocking a surface that is not locked is an error, not a no-op.
  EXPECT_EQ(IOSurfaceUnlock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnNotLocked);
  uint32_t seed = 77;
  ASSERT_EQ(IOSurfaceLock(s_, kIOSurfaceLockReadOnly, &seed), kIOReturnSuccess);
  // Lock writes the current seed through the pointer, replacing 77.
  EXPECT_EQ(seed, IOSurfaceGetSeed(s_));
  ASSERT_EQ(IOSurfaceLock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnSuccess);  // readers share
  // A plain unlock, options 0, does not match a read-only lock.
  EXPECT_EQ(IOSurfaceUnlock(s_, 0, nullptr), kIOReturnNotLocked);
  EXPECT_EQ(IOSurfaceUnlock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnSuccess);
  // Two read-only locks need two read-only unlocks; a third unlock fails.
  EXPECT_EQ(IOSurfaceUnlock(s_, kIOSurfaceLockReadOnly, &seed), kIOReturnSuccess);
  EXPECT_EQ(IOSurfaceUnlock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnNotLocked);
  // An option bit the layer does not accept.
  EXPECT_EQ(IOSurfaceLock(s_, 0x80, nullptr), kIOReturnBadArgument);
}

TEST_F(LockedSurface, ProducersNeverDrawWhileAClientHoldsALock) {
  auto *surface = macplatform::Surface::from(s_);
  ASSERT_NE(surface, nullptr);
  const uint32_t seed = IOSurfaceGetSeed(s_);
  ASSERT_EQ(IOSurfaceLock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnSuccess);
  // Refused while a client holds a read lock.
  EXPECT_FALSE(surface->tryBeginWrite());
  ASSERT_EQ(IOSurfaceUnlock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnSuccess);
  ASSERT_TRUE(surface->tryBeginWrite());
  // A second write is refused until endWrite closes the first.
  EXPECT_FALSE(surface->tryBeginWrite());
  surface->endWrite();
  EXPECT_NE(IOSurfaceGetSeed(s_), seed);  // a drawn frame is a new seed
}

TEST_F(LockedSurface, UseCountNeverGoesBelowZero) {
  EXPECT_FALSE(IOSurfaceIsInUse(s_));
  // Decrementing at 0 leaves 0.
  IOSurfaceDecrementUseCount(s_);
  EXPECT_EQ(IOSurfaceGetUseCount(s_), 0);
  IOSurfaceIncrementUseCount(s_);
  IOSurfaceIncrementUseCount(s_);
  EXPECT_TRUE(IOSurfaceIsInUse(s_));
  IOSurfaceDecrementUseCount(s_);
  IOSurfaceDecrementUseCount(s_);
  // The third decrement after two increments stops at 0.
  IOSurfaceDecrementUseCount(s_);
  EXPECT_EQ(IOSurfaceGetUseCount(s_), 0);
}

TEST_F(LockedSurface, InjectedLockFailureLeavesTheSurfaceUnlocked) {
  control::failCall("IOSurfaceLock", kIOReturnError, 1);
  // The injected status is returned and no lock is taken, so the unlock finds nothing to release.
  EXPECT_EQ(IOSurfaceLock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnError);
  EXPECT_EQ(IOSurfaceUnlock(s_, kIOSurfaceLockReadOnly, nullptr), kIOReturnNotLocked);
  EXPECT_EQ(control::callCount("IOSurfaceLock"), 1u);
}

TEST(SurfaceRefusals, NullAndForeignSurfacesAreRefused) {
  // Three kinds of bad reference follow: null, memory that is not a CF object, and a CF object of
  // another type.
  int notASurface[4] = {};
  IOSurfaceRef foreign = reinterpret_cast<IOSurfaceRef>(notASurface);
  CFStringRef str = CFSTR("not a surface");
  for (IOSurfaceRef bad :
       {IOSurfaceRef(nullptr), foreign, reinterpret_cast<IOSurfaceRef>(const_cast<__CFString *>(str))}) {
    EXPECT_EQ(IOSurfaceLock(bad, kIOSurfaceLockReadOnly, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(IOSurfaceUnlock(bad, kIOSurfaceLockReadOnly, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(IOSurfaceGetBaseAddress(bad), nullptr);
    EXPECT_EQ(IOSurfaceGetBytesPerRow(bad), 0u);
    EXPECT_EQ(IOSurfaceGetWidth(bad), 0u);
    EXPECT_EQ(IOSurfaceGetUseCount(bad), 0);
    // Use count changes on a bad reference are ignored, as the check below shows.
    IOSurfaceIncrementUseCount(bad);
    IOSurfaceDecrementUseCount(bad);
    EXPECT_FALSE(IOSurfaceIsInUse(bad));
  }
}

}  // namespace
