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
  bool immortal() const { return !counted_; }
  // By default one id per type name (see typeIDForName).
  virtual CFTypeID typeID() const;
  virtual bool equals(const Object &other) const { return this == &other; }
  // A hash consistent with equals().
  virtual CFHashCode hash() const { return reinterpret_cast<uintptr_t>(this) >> 4; }

  // NULL and pointers that are not live objects of the layer give nullptr.
  // Lookup goes through a registry of live objects, so a stray or dangling
  // pointer is never read.
  static Object *from(CFTypeRef cf);

  // A stable non-zero id per type name, for types that need no fixed id.
  static CFTypeID typeIDForName(const char *typeName);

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
