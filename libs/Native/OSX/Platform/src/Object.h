// The one reference-counted base of every CF-type object of the layer.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdint>

namespace macplatform {

class Object {
 public:
  // typeName must be a string literal: it keys the live-object counts.
  // `counted` false makes an immortal object (booleans, constant strings)
  // that is not counted and ignores retain and release.
  explicit Object(const char *typeName, bool counted = true);
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  virtual ~Object();

  void retain();
  // Deletes the object when the count reaches zero.
  void release();
  long retainCount() const;
  const char *typeName() const { return type_; }
  virtual CFTypeID typeID() const { return 0; }
  virtual bool equals(const Object &other) const { return this == &other; }

  // NULL and pointers that are not live objects of the layer give nullptr.
  static Object *from(CFTypeRef cf);

 private:
  static constexpr uint32_t kMagic = 0x4d50434f;  // "MPCO"
  uint32_t magic_ = kMagic;
  const char *type_;
  bool counted_;
  std::atomic<long> refs_{1};
};

// The object behind a CF reference when it is of type T, else nullptr.
template <class T>
T *as(CFTypeRef cf) {
  return dynamic_cast<T *>(Object::from(cf));
}

template <class Ref>
Ref toRef(Object *object) {
  return reinterpret_cast<Ref>(object);
}

}  // namespace macplatform
