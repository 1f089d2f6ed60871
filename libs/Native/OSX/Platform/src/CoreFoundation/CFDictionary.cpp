// CFDictionary: entries in insertion order, owned as the callbacks say.
// The dictionaries of the platform hold a handful of entries, so a linear
// search beats hashing here.
#include "CoreFoundation/CFTypes.h"

namespace macplatform {
namespace {

// Hands back the value itself, so a pointer that is no object is kept as given.
const void *retainCF(CFAllocatorRef, const void *value) {
  CFRetain(value);
  return value;
}
void releaseCF(CFAllocatorRef, const void *value) { CFRelease(value); }
Boolean equalCF(const void *a, const void *b) { return CFEqual(a, b); }
CFHashCode hashCF(const void *value) { return CFHash(value); }

}  // namespace

// The callback tables are copied, so the caller's structs need not outlive the dictionary. A null
// table means raw pointers with no retain or release, and for keys, equality by identity only.
Dictionary::Dictionary(const CFDictionaryKeyCallBacks *keyCallBacks, const CFDictionaryValueCallBacks *valueCallBacks,
                       bool mutableDictionary)
    : Object("CFDictionary"),
      hasKeyCallBacks_(keyCallBacks != nullptr),
      hasValueCallBacks_(valueCallBacks != nullptr),
      mutable_(mutableDictionary) {
  if (keyCallBacks) keyCallBacks_ = *keyCallBacks;
  if (valueCallBacks) valueCallBacks_ = *valueCallBacks;
}

// Entries are taken out under the lock and released outside it, in insertion order, each key
// before its value.
Dictionary::~Dictionary() {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(m_);
    entries.swap(entries_);
  }
  for (const Entry &e : entries) {
    if (hasKeyCallBacks_ && keyCallBacks_.release) keyCallBacks_.release(kCFAllocatorDefault, e.key);
    if (hasValueCallBacks_ && valueCallBacks_.release) valueCallBacks_.release(kCFAllocatorDefault, e.value);
  }
}

// Identity is checked first, so a key matches itself even without an equal callback.
bool Dictionary::keysEqual(const void *a, const void *b) const {
  if (a == b) return true;
  return hasKeyCallBacks_ && keyCallBacks_.equal && keyCallBacks_.equal(a, b);
}

// Does not lock: every caller already holds m_. Returns the index of the first match or -1.
long Dictionary::find(const void *key) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (keysEqual(entries_[i].key, key)) return static_cast<long>(i);
  return -1;
}

CFIndex Dictionary::count() const {
  std::lock_guard<std::mutex> lock(m_);
  return static_cast<CFIndex>(entries_.size());
}

// value may be null when only presence is wanted, as in CFDictionaryContainsKey.
bool Dictionary::lookup(const void *key, const void **value) const {
  std::lock_guard<std::mutex> lock(m_);
  long i = find(key);
  if (i < 0) return false;
  if (value) *value = entries_[static_cast<size_t>(i)].value;
  return true;
}

void Dictionary::set(const void *key, const void *value) {
  // Retain both first so that no callback runs under the lock; the extra key
  // retain is given back when the key was already present.
  const bool retainsKeys = hasKeyCallBacks_ && keyCallBacks_.retain;
  // Both retains happen before the lock is taken, so callbacks never run while m_ is held.
  const void *newValue =
      (hasValueCallBacks_ && valueCallBacks_.retain) ? valueCallBacks_.retain(kCFAllocatorDefault, value) : value;
  const void *newKey = retainsKeys ? keyCallBacks_.retain(kCFAllocatorDefault, key) : key;
  const void *oldValue = nullptr;
  bool replaced = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Searches with the caller's key, not newKey.
    long i = find(key);
    if (i >= 0) {
      // The first key stays; only the value changes.
      oldValue = entries_[static_cast<size_t>(i)].value;
      entries_[static_cast<size_t>(i)].value = newValue;
      replaced = true;
    } else {
      // The new entry takes over both retains.
      entries_.push_back({newKey, newValue});
    }
  }
  // Only a replacement has anything to give back.
  if (!replaced) return;
  // With the CFType callbacks, set(k, v1) then set(k, v2) retains k twice and gives one back, so
  // one retain remains; v1 is released once and v2 keeps its single retain.
  if (retainsKeys && keyCallBacks_.release) keyCallBacks_.release(kCFAllocatorDefault, newKey);
  if (hasValueCallBacks_ && valueCallBacks_.release) valueCallBacks_.release(kCFAllocatorDefault, oldValue);
}

void Dictionary::remove(const void *key) {
  Entry removed{};
  {
    std::lock_guard<std::mutex> lock(m_);
    long i = find(key);
    if (i < 0) return;
    removed = entries_[static_cast<size_t>(i)];
    // erase keeps the remaining entries in insertion order.
    entries_.erase(entries_.begin() + i);
  }
  // Released only after the entry has left the dictionary and the lock is free.
  if (hasKeyCallBacks_ && keyCallBacks_.release) keyCallBacks_.release(kCFAllocatorDefault, removed.key);
  if (hasValueCallBacks_ && valueCallBacks_.release) valueCallBacks_.release(kCFAllocatorDefault, removed.value);
}

// Each non-null array must hold count() slots. The pointers are copied without a retain.
void Dictionary::keysAndValues(const void **keys, const void **values) const {
  std::lock_guard<std::mutex> lock(m_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (keys) keys[i] = entries_[i].key;
    if (values) values[i] = entries_[i].value;
  }
}

}  // namespace macplatform

using macplatform::Dictionary;

extern "C" {

// Field order: version, retain, release, copyDescription (null), equal, hash.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       macplatform::retainCF, macplatform::releaseCF,
                                                                nullptr, macplatform::equalCF,  macplatform::hashCF};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, macplatform::retainCF, macplatform::releaseCF,
                                                                    nullptr, macplatform::equalCF};

CFTypeID CFDictionaryGetTypeID(void) { return macplatform::kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks) {
  // Only version 0 callback tables are accepted.
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) return nullptr;
  if ((keyCallBacks && keyCallBacks->version != 0) || (valueCallBacks && valueCallBacks->version != 0)) return nullptr;
  auto *dict = new Dictionary(keyCallBacks, valueCallBacks, false);
  // Duplicate input keys collapse: with keys {a, a, b} the result has 2 entries, and a maps to
  // values[1].
  for (CFIndex i = 0; i < numValues; ++i) dict->set(keys[i], values[i]);
  return macplatform::toRef<CFDictionaryRef>(dict);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) {
  // Capacity is checked for sign and not passed on, so a mutable dictionary has no size limit.
  if (capacity < 0) return nullptr;
  if ((keyCallBacks && keyCallBacks->version != 0) || (valueCallBacks && valueCallBacks->version != 0)) return nullptr;
  return macplatform::toRef<CFMutableDictionaryRef>(new Dictionary(keyCallBacks, valueCallBacks, true));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  Dictionary *d = Dictionary::from(dict);
  return d ? d->count() : 0;
}

// Null for both a missing key and a key mapped to null; CFDictionaryContainsKey tells them apart.
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key) {
  Dictionary *d = Dictionary::from(dict);
  const void *value = nullptr;
  if (d) d->lookup(key, &value);
  return value;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void *key) {
  Dictionary *d = Dictionary::from(dict);
  return d && d->lookup(key, nullptr);
}

// An immutable dictionary ignores the call.
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value) {
  Dictionary *d = Dictionary::from(dict);
  if (d && d->isMutable()) d->set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key) {
  Dictionary *d = Dictionary::from(dict);
  if (d && d->isMutable()) d->remove(key);
}

// No count is passed; callers size both arrays from CFDictionaryGetCount.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys, const void **values) {
  if (Dictionary *d = Dictionary::from(dict)) d->keysAndValues(keys, values);
}

}  // extern "C"
