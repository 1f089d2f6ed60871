// CFDictionary: CF-type ownership, key equality by value, order, refusals.
#include "LeakCheck.h"

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

namespace {

using macshim_test::LeakCheckedTest;

// Exercises a CFDictionary implementation through small helpers that create CF strings and numbers
// at a retain count of one. The TypeDictionary fixture builds a mutable dictionary with the
// CF-type callbacks in SetUp and releases it in TearDown, inside the leak check the base class
// performs, so each test must balance its own creates with releases. The tests check retain counts
// on insert and replace, key lookup by string equality, entry order after replace and remove, a
// dictionary from CFDictionaryCreate, raw-pointer behaviour without callbacks, and that null or
// wrong-typed arguments give null, zero or nothing.
CFStringRef str(const char *s) { return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8); }
CFNumberRef num(int v) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v); }
int intOf(const void *n) {
  int v = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &v);
  return v;
}

class TypeDictionary : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    dict_ = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
  }
  void TearDown() override {
    // Runs before the base TearDown so the dictionary, and every key and value it still retains,
    // is gone before leaks are counted.
    CFRelease(dict_);
    LeakCheckedTest::TearDown();
  }
  // Sets key -> value and gives up the test's own references.
  void set(const char *key, int value) {
    CFStringRef k = str(key);
    CFNumberRef v = num(value);
    CFDictionarySetValue(dict_, k, v);
    // The dictionary's retains keep k and v alive, so dropping the test's references leaves the
    // dictionary as sole owner and TearDown's release frees them.
    CFRelease(k);
    CFRelease(v);
  }
  CFMutableDictionaryRef dict_;
};

TEST_F(TypeDictionary, ReplacingReleasesTheOldValue) {
  CFStringRef key = str("k");
  CFNumberRef first = num(1), second = num(2);
  CFDictionarySetValue(dict_, key, first);
  // 2 is the test's reference from num plus the dictionary's retain.
  EXPECT_EQ(CFGetRetainCount(first), 2);
  CFDictionarySetValue(dict_, key, second);
  // Replacing the value drops the dictionary's retain on first, leaving only the test's reference.
  EXPECT_EQ(CFGetRetainCount(first), 1);
  EXPECT_EQ(CFGetRetainCount(second), 2);
  EXPECT_EQ(CFGetRetainCount(key), 2);  // one key retain, not two
  EXPECT_EQ(CFDictionaryGetCount(dict_), 1);
  // Setting the value it already holds keeps it alive.
  CFDictionarySetValue(dict_, key, second);
  // Still 2: the retain taken for the incoming value and the release of the outgoing one cancel
  // out.
  EXPECT_EQ(CFGetRetainCount(second), 2);
  // The test created all three objects, so it releases all three; the dictionary still holds key
  // and second until TearDown.
  for (CFTypeRef o : {CFTypeRef(key), CFTypeRef(first), CFTypeRef(second)}) CFRelease(o);
}

TEST_F(TypeDictionary, KeysCompareByValue) {
  set("width", 640);
  CFStringRef other = str("width");
  // other is a separate string object with the same text, so a hit shows lookup compares by value,
  // not by address.
  EXPECT_TRUE(CFDictionaryContainsKey(dict_, other));
  EXPECT_EQ(intOf(CFDictionaryGetValue(dict_, other)), 640);
  EXPECT_TRUE(CFDictionaryContainsKey(dict_, CFSTR("width")));
  // Key comparison is case-sensitive.
  EXPECT_FALSE(CFDictionaryContainsKey(dict_, CFSTR("Width")));
  // A missing key gives nullptr rather than an error.
  EXPECT_EQ(CFDictionaryGetValue(dict_, CFSTR("height")), nullptr);
  CFRelease(other);
}

TEST_F(TypeDictionary, KeysAndValuesComeInInsertionOrder) {
  // Each value is its key's first character as an int, so the order starts as c, a, b.
  for (const char *k : {"c", "a", "b"}) set(k, k[0]);
  set("a", 'A');  // a replacement keeps the first position
  CFDictionaryRemoveValue(dict_, CFSTR("c"));
  // Removing an absent key changes nothing, which the count of 2 below confirms.
  CFDictionaryRemoveValue(dict_, CFSTR("missing"));
  ASSERT_EQ(CFDictionaryGetCount(dict_), 2);
  const void *keys[2], *values[2];
  CFDictionaryGetKeysAndValues(dict_, keys, values);
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(keys[0]), kCFStringEncodingUTF8), "a");
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(keys[1]), kCFStringEncodingUTF8), "b");
  // Trace: c, a, b; replacing a keeps its place; removing c leaves a then b, so 'A' comes first
  // and 'b' second.
  EXPECT_EQ(intOf(values[0]), 'A');
  EXPECT_EQ(intOf(values[1]), 'b');
  CFDictionaryGetKeysAndValues(dict_, nullptr, values);  // either side may be NULL
}

TEST_F(LeakCheckedTest, ImmutableDictionaryHoldsItsEntries) {
  // Both keys are the same constant, so creation sees a duplicate key.
  const void *keys[] = {CFSTR("show"), CFSTR("show")};
  const void *values[] = {kCFBooleanFalse, kCFBooleanTrue};
  CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);  // a repeated key: the last value wins
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("show")), kCFBooleanTrue);
  CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(dict), CFSTR("x"), kCFBooleanTrue);
  CFDictionaryRemoveValue(const_cast<CFMutableDictionaryRef>(dict), CFSTR("show"));
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  // One release frees the dictionary together with the retains it took on its entries.
  CFRelease(dict);
}

TEST_F(LeakCheckedTest, NoCallbacksMeansRawPointersByAddress) {
  // Null callback structs mean keys and values are neither retained nor released and keys match by
  // pointer, as the counts of 1 below show.
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
  CFStringRef a = str("same"), b = str("same");
  CFDictionarySetValue(dict, a, b);
  EXPECT_EQ(CFGetRetainCount(a), 1);
  EXPECT_EQ(CFGetRetainCount(b), 1);
  EXPECT_FALSE(CFDictionaryContainsKey(dict, b));  // equal text, other address
  // The original key object still finds the entry.
  EXPECT_EQ(CFDictionaryGetValue(dict, a), b);
  // The dictionary owns nothing, so a and b each still need their own release.
  CFRelease(dict);
  CFRelease(a);
  CFRelease(b);
}

TEST(DictionaryRefusals, BadArgumentsGiveNullOrNothing) {
  // A count of 1 with null key and value arrays must give null rather than read through them.
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 1, nullptr, nullptr), nullptr);
  // A negative capacity is refused.
  EXPECT_EQ(CFDictionaryCreateMutable(kCFAllocatorDefault, -1, nullptr, nullptr), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(nullptr), 0);
  EXPECT_EQ(CFDictionaryGetValue(nullptr, CFSTR("k")), nullptr);
  EXPECT_FALSE(CFDictionaryContainsKey(nullptr, CFSTR("k")));
  // Set and remove on a null dictionary must simply return.
  CFDictionarySetValue(nullptr, CFSTR("k"), kCFBooleanTrue);
  CFDictionaryRemoveValue(nullptr, CFSTR("k"));
  CFDictionaryGetKeysAndValues(nullptr, nullptr, nullptr);
  // A CF object of another type reads as an empty dictionary.
  EXPECT_EQ(CFDictionaryGetCount(reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue)), 0);
}

}  // namespace
