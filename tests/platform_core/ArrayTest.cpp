// CFArray: ownership through callbacks, positions and refusals.
#include "LeakCheck.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <vector>

namespace {

using macshim_test::LeakCheckedTest;

// A record owned only by the array: its release callback frees it and logs
// which one went, so a double release shows twice (and trips ASan).
struct Record {
  int id;
};
// Points at the running fixture's log during a test and is null otherwise, so releaseRecord logs
// only then.
std::vector<int> *releasedLog = nullptr;

// Logs the id before deleting the record, so the log shows each release in order.
void releaseRecord(CFAllocatorRef, const void *value) {
  const auto *r = static_cast<const Record *>(value);
  if (releasedLog) releasedLog->push_back(r->id);
  delete r;
}

// Version 0 with only a release callback: the array stores the pointers as given and deletes each
// record when it lets it go.
const CFArrayCallBacks kOwningCallBacks = {0, nullptr, releaseRecord, nullptr, nullptr};

// Each test starts with records 0 to 4 in order. TearDown releases the array if the test didn't,
// deleting every record still held.
class OwningArray : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    releasedLog = &released_;
    array_ = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kOwningCallBacks);
    ASSERT_NE(array_, nullptr);
    for (int id = 0; id < kCount; ++id) CFArrayAppendValue(array_, new Record{id});
  }
  void TearDown() override {
    if (array_) CFRelease(array_);
    releasedLog = nullptr;
    LeakCheckedTest::TearDown();
  }
  int idAt(CFIndex i) { return static_cast<const Record *>(CFArrayGetValueAtIndex(array_, i))->id; }

  static constexpr int kCount = 5;
  std::vector<int> released_;
  CFMutableArrayRef array_ = nullptr;
};

// Runs the removal test at the first, middle and last positions.
class OwningArrayRemoval : public OwningArray, public ::testing::WithParamInterface<int> {};

TEST_P(OwningArrayRemoval, RemovalReleasesThatValueOnceAndShiftsTheRestDown) {
  const int position = GetParam();
  // Only that record is released at once; later positions move down by one.
  CFArrayRemoveValueAtIndex(array_, position);
  EXPECT_EQ(released_, std::vector<int>{position});
  ASSERT_EQ(CFArrayGetCount(array_), kCount - 1);
  std::vector<int> expected;
  for (int id = 0; id < kCount; ++id)
    if (id != position) expected.push_back(id);
  for (CFIndex i = 0; i < kCount - 1; ++i) EXPECT_EQ(idAt(i), expected[static_cast<size_t>(i)]) << "position " << i;

  // The array's end releases exactly the values it still holds.
  CFRelease(array_);
  // Nulled so TearDown does not release the array a second time.
  array_ = nullptr;
  std::vector<int> all = released_;
  // Sorted because the order in which the array's end releases the remaining values is not
  // checked.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, OwningArrayRemoval, ::testing::Values(0, 2, 4));

// Repeated removal at index 0 releases the records in their original order.
TEST_F(OwningArray, RemovingFromTheFrontEmptiesInOrder) {
  for (int i = 0; i < kCount; ++i) CFArrayRemoveValueAtIndex(array_, 0);
  EXPECT_EQ(released_, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(CFArrayGetCount(array_), 0);
}

TEST_F(OwningArray, OutOfRangeIndexesAreRefused) {
  // -1, the count itself and 2^40 are all refused by get and remove alike, so nothing is released
  // and the count stays 5.
  for (CFIndex bad : {CFIndex{-1}, CFIndex{kCount}, CFIndex{1} << 40}) {
    EXPECT_EQ(CFArrayGetValueAtIndex(array_, bad), nullptr) << bad;
    CFArrayRemoveValueAtIndex(array_, bad);
  }
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(CFArrayGetCount(array_), kCount);
}

// The release callback may reach back into the array (the library's teardown
// reads its own array): it must not run under the array's lock.
CFMutableArrayRef inspectedArray = nullptr;
std::vector<CFIndex> countsSeenInRelease;
// Counts 1 then 0 show each removal has already updated the count when the callback runs, and that
// the callback can call back into the array.
void releaseAndInspect(CFAllocatorRef, const void *) { countsSeenInRelease.push_back(CFArrayGetCount(inspectedArray)); }

TEST_F(LeakCheckedTest, ReleaseCallbackMayCallTheArray) {
  const CFArrayCallBacks callbacks = {0, nullptr, releaseAndInspect, nullptr, nullptr};
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &callbacks);
  inspectedArray = array;
  countsSeenInRelease.clear();
  int a = 1, b = 2;
  CFArrayAppendValue(array, &a);
  CFArrayAppendValue(array, &b);
  CFArrayRemoveValueAtIndex(array, 0);
  CFArrayRemoveValueAtIndex(array, 0);
  CFRelease(array);
  inspectedArray = nullptr;
  EXPECT_EQ(countsSeenInRelease, (std::vector<CFIndex>{1, 0}));  // each value had already left
}

const void *retainTagged(CFAllocatorRef, const void *value) {
  // Stores something other than what was passed, to show the result is kept.
  return static_cast<const char *>(value) + 1;
}
std::vector<const void *> releasedPointers;
void logRelease(CFAllocatorRef, const void *value) { releasedPointers.push_back(value); }

// Whatever retain returns is stored, returned by get and later passed to release.
TEST_F(LeakCheckedTest, RetainCallbackResultIsWhatTheArrayHolds) {
  static const char bytes[4] = {};
  const CFArrayCallBacks callbacks = {0, retainTagged, logRelease, nullptr, nullptr};
  releasedPointers.clear();
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &callbacks);
  CFArrayAppendValue(array, bytes);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), bytes + 1);
  CFRelease(array);
  EXPECT_EQ(releasedPointers, std::vector<const void *>{bytes + 1});
}

// Type callbacks retain on each append, so one string added twice has count 3. Removing one copy
// and then releasing the array drop it back to 1.
TEST_F(LeakCheckedTest, TypeCallbacksRetainAndReleaseObjects) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(array, s);
  CFArrayAppendValue(array, s);
  EXPECT_EQ(CFGetRetainCount(s), 3);
  CFArrayRemoveValueAtIndex(array, 1);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(array);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
}

// Null callbacks store pointers without retaining, and nil is accepted as a value.
TEST_F(LeakCheckedTest, NoCallbacksMeansRawPointers) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
  CFArrayAppendValue(array, s);
  CFArrayAppendValue(array, nullptr);
  EXPECT_EQ(CFArrayGetCount(array), 2);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(array);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
}

TEST_F(LeakCheckedTest, ImmutableArrayKeepsItsValues) {
  CFNumberRef n[2];
  for (int i = 0; i < 2; ++i) n[i] = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &i);
  const void *values[] = {n[0], n[1]};
  // The type callbacks retain the numbers at creation, so they outlive the test's own releases
  // just below.
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, 2, &kCFTypeArrayCallBacks);
  for (CFNumberRef v : n) CFRelease(v);
  ASSERT_EQ(CFArrayGetCount(array), 2);
  int second = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 1)), kCFNumberIntType, &second));
  EXPECT_EQ(second, 1);
  // Mutation of an immutable array is refused.
  CFArrayAppendValue(const_cast<CFMutableArrayRef>(array), n[0]);
  CFArrayRemoveValueAtIndex(const_cast<CFMutableArrayRef>(array), 0);
  EXPECT_EQ(CFArrayGetCount(array), 2);
  CFRelease(array);
}

// Capacity 2 caps the array at two values, so the third append is dropped.
TEST_F(LeakCheckedTest, CapacityLimitsTheCount) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 2, &kCFTypeArrayCallBacks);
  for (int i = 0; i < 3; ++i) CFArrayAppendValue(array, kCFBooleanTrue);
  EXPECT_EQ(CFArrayGetCount(array), 2);
  CFRelease(array);
}

// A wrong callback version, a negative capacity, or null values with a positive count each give
// null. A nil array reads as empty, and changes to it do nothing.
TEST(ArrayRefusals, BadArgumentsGiveNullOrNothing) {
  const CFArrayCallBacks wrongVersion = {1, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(CFArrayCreateMutable(kCFAllocatorDefault, 0, &wrongVersion), nullptr);
  EXPECT_EQ(CFArrayCreateMutable(kCFAllocatorDefault, -1, nullptr), nullptr);
  EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, nullptr, 3, nullptr), nullptr);
  EXPECT_EQ(CFArrayGetCount(nullptr), 0);
  EXPECT_EQ(CFArrayGetValueAtIndex(nullptr, 0), nullptr);
  CFArrayAppendValue(nullptr, nullptr);
  CFArrayRemoveValueAtIndex(nullptr, 0);
  // A string is not an array.
  CFStringRef s = CFSTR("not an array");
  EXPECT_EQ(CFArrayGetCount(reinterpret_cast<CFArrayRef>(s)), 0);
  // Appending to a string cast as an array is ignored.
  CFArrayAppendValue(reinterpret_cast<CFMutableArrayRef>(const_cast<__CFString *>(s)), s);
}

}  // namespace
