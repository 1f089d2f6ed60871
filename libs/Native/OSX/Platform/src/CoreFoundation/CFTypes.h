// The CoreFoundation value types of the layer, for other units that need to
// read them from C++ (a string's text, a number's value).
#pragma once

#include "core/Object.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace macplatform {

enum : CFTypeID {
  kStringTypeID = 7,
  kDictionaryTypeID = 18,
  kArrayTypeID = 19,
  kBooleanTypeID = 21,
  kNumberTypeID = 22,
};

class String final : public Object {
 public:
  // `text` must already be valid UTF-8.
  explicit String(std::string text, bool immortal = false);
  CFTypeID typeID() const override { return kStringTypeID; }
  bool equals(const Object &other) const override;
  CFHashCode hash() const override;

  const std::string &text() const { return text_; }
  // Length in UTF-16 code units, as CFStringGetLength counts.
  CFIndex utf16Length() const { return utf16Length_; }
  bool isASCII() const { return ascii_; }

  static String *from(CFTypeRef cf) { return as<String>(cf); }
  // The text of a string reference, or empty for anything else.
  static std::string textOf(CFTypeRef cf);

 private:
  std::string text_;
  CFIndex utf16Length_ = 0;
  bool ascii_ = true;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values above U+10FFFF).
bool isValidUTF8(std::string_view bytes);

class Number final : public Object {
 public:
  Number(CFNumberType type, int64_t value);
  Number(CFNumberType type, double value);
  CFTypeID typeID() const override { return kNumberTypeID; }
  bool equals(const Object &other) const override;
  CFHashCode hash() const override;

  CFNumberType type() const { return type_; }
  bool isFloat() const { return isFloat_; }
  int64_t intValue() const { return int_; }
  double floatValue() const { return float_; }
  // Converts to `type` into *out; false when the value does not fit exactly.
  bool get(CFNumberType type, void *out) const;

  static Number *from(CFTypeRef cf) { return as<Number>(cf); }

 private:
  CFNumberType type_;
  bool isFloat_;
  int64_t int_ = 0;
  double float_ = 0;
};

class BooleanObject final : public Object {
 public:
  explicit BooleanObject(bool value) : Object("CFBoolean", false), value_(value) {}
  CFTypeID typeID() const override { return kBooleanTypeID; }
  bool value() const { return value_; }

 private:
  bool value_;
};

// Not thread-safe as a whole, as on the real platform, but each call is
// atomic with respect to the others, and callbacks run outside the lock.
class Array final : public Object {
 public:
  Array(CFIndex capacity, const CFArrayCallBacks *callBacks, bool mutableArray);
  ~Array() override;
  CFTypeID typeID() const override { return kArrayTypeID; }

  CFIndex count() const;
  const void *at(CFIndex index) const;
  bool append(const void *value);
  void removeAt(CFIndex index);
  bool isMutable() const { return mutable_; }

  static Array *from(CFTypeRef cf) { return as<Array>(cf); }

 private:
  CFIndex capacity_;
  bool hasCallBacks_;
  CFArrayCallBacks callBacks_{};
  bool mutable_;
  // Guards values_; never held while a callback runs.
  mutable std::mutex m_;
  std::vector<const void *> values_;
};

class Dictionary final : public Object {
 public:
  Dictionary(const CFDictionaryKeyCallBacks *keyCallBacks, const CFDictionaryValueCallBacks *valueCallBacks,
             bool mutableDictionary);
  ~Dictionary() override;
  CFTypeID typeID() const override { return kDictionaryTypeID; }

  CFIndex count() const;
  // Whether a value was found; *value is set when it was.
  bool lookup(const void *key, const void **value) const;
  void set(const void *key, const void *value);
  void remove(const void *key);
  void keysAndValues(const void **keys, const void **values) const;
  bool isMutable() const { return mutable_; }

  static Dictionary *from(CFTypeRef cf) { return as<Dictionary>(cf); }

 private:
  struct Entry {
    const void *key;
    const void *value;
  };
  bool keysEqual(const void *a, const void *b) const;
  // Index of the entry for `key` or -1; m_ must be held. The key equal
  // callback runs under m_: it must not call back into this dictionary.
  long find(const void *key) const;

  bool hasKeyCallBacks_, hasValueCallBacks_;
  CFDictionaryKeyCallBacks keyCallBacks_{};
  CFDictionaryValueCallBacks valueCallBacks_{};
  bool mutable_;
  // Guards entries_, kept in insertion order.
  mutable std::mutex m_;
  std::vector<Entry> entries_;
};

}  // namespace macplatform
