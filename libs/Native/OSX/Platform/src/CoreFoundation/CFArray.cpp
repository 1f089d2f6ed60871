// CFArray: values kept in order, owned exactly as the callbacks say.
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

}  // namespace

Array::Array(CFIndex capacity, const CFArrayCallBacks *callBacks, bool mutableArray)
    : Object("CFArray"), capacity_(capacity), hasCallBacks_(callBacks != nullptr), mutable_(mutableArray) {
  if (callBacks) callBacks_ = *callBacks;
}

Array::~Array() {
  // Nobody else can reach the array now; release in order, outside any lock.
  std::vector<const void *> values;
  {
    std::lock_guard<std::mutex> lock(m_);
    values.swap(values_);
  }
  if (hasCallBacks_ && callBacks_.release)
    for (const void *value : values) callBacks_.release(kCFAllocatorDefault, value);
}

CFIndex Array::count() const {
  std::lock_guard<std::mutex> lock(m_);
  return static_cast<CFIndex>(values_.size());
}

const void *Array::at(CFIndex index) const {
  std::lock_guard<std::mutex> lock(m_);
  if (index < 0 || static_cast<size_t>(index) >= values_.size()) return nullptr;
  return values_[static_cast<size_t>(index)];
}

bool Array::append(const void *value) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (capacity_ > 0 && static_cast<CFIndex>(values_.size()) >= capacity_) return false;
  }
  const bool retained = hasCallBacks_ && callBacks_.retain;
  const void *stored = retained ? callBacks_.retain(kCFAllocatorDefault, value) : value;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (capacity_ <= 0 || static_cast<CFIndex>(values_.size()) < capacity_) {
      values_.push_back(stored);
      return true;
    }
  }
  // Filled by another thread meanwhile: undo only what this call did.
  if (retained && callBacks_.release) callBacks_.release(kCFAllocatorDefault, stored);
  return false;
}

void Array::removeAt(CFIndex index) {
  const void *removed;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (index < 0 || static_cast<size_t>(index) >= values_.size()) return;
    removed = values_[static_cast<size_t>(index)];
    values_.erase(values_.begin() + index);
  }
  // The release callback may tear down a whole record and take long: it runs
  // after the value has left the array and without the array's lock.
  if (hasCallBacks_ && callBacks_.release) callBacks_.release(kCFAllocatorDefault, removed);
}

}  // namespace macplatform

using macplatform::Array;

extern "C" {

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, macplatform::retainCF, macplatform::releaseCF, nullptr,
                                                macplatform::equalCF};

CFTypeID CFArrayGetTypeID(void) { return macplatform::kArrayTypeID; }

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks *callBacks) {
  if (capacity < 0 || (callBacks && callBacks->version != 0)) return nullptr;
  return macplatform::toRef<CFMutableArrayRef>(new Array(capacity, callBacks, true));
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void **values, CFIndex numValues, const CFArrayCallBacks *callBacks) {
  if (numValues < 0 || (numValues > 0 && !values) || (callBacks && callBacks->version != 0)) return nullptr;
  auto *array = new Array(0, callBacks, false);
  for (CFIndex i = 0; i < numValues; ++i) array->append(values[i]);
  return macplatform::toRef<CFArrayRef>(array);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  Array *a = Array::from(array);
  return a ? a->count() : 0;
}

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx) {
  Array *a = Array::from(array);
  return a ? a->at(idx) : nullptr;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void *value) {
  Array *a = Array::from(array);
  if (a && a->isMutable()) a->append(value);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex idx) {
  Array *a = Array::from(array);
  if (a && a->isMutable()) a->removeAt(idx);
}

}  // extern "C"
