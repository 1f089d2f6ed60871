// CFNumber and the two CFBoolean singletons.
#include "CoreFoundation/CFTypes.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace macplatform {
namespace {

// The width and form of the caller's buffer for a CFNumberType.
enum class Kind { Invalid, Int8, Int16, Int32, Int64, Float32, Float64 };

Kind kindOf(CFNumberType type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return Kind::Int8;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return Kind::Int16;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return Kind::Int32;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
    case kCFNumberLongType:
    // kCFNumberLongType follows sizeof(long): 8 bytes give Int64, otherwise Int32. The other three
    // always give Int64.
    case kCFNumberCFIndexType: return sizeof(long) == 8 || (type != kCFNumberLongType) ? Kind::Int64 : Kind::Int32;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return Kind::Float32;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return Kind::Float64;
    default: return Kind::Invalid;
  }
}

bool isFloatKind(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }

// 2^63 as a double: the first value past the int64 range.
constexpr double kTwo63 = 9223372036854775808.0;

// The integer a double stands for exactly, when there is one in int64 range.
bool exactInt(double d, int64_t *out) {
  // The negated test also rejects NaN. Both bounds are exact doubles, so the range is [-2^63,
  // 2^63).
  if (!(d >= -kTwo63 && d < kTwo63)) return false;
  // 3.5 fails here; -0.0 passes as 0.
  if (std::trunc(d) != d) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// Out-of-range values saturate and make the call return false: 300 into int8_t stores 127. memcpy
// means out needs no alignment.
template <class T>
bool storeInt(int64_t v, void *out) {
  T t;
  bool exact = true;
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min())) {
    t = std::numeric_limits<T>::min();
    exact = false;
  } else if (v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    t = std::numeric_limits<T>::max();
    exact = false;
  } else {
    t = static_cast<T>(v);
  }
  std::memcpy(out, &t, sizeof t);
  return exact;
}

// Truncates toward zero and saturates.
int64_t truncToInt64(double d, bool *exact) {
  // NaN gives 0, anything at or above 2^63 (including +inf) gives INT64_MAX, and anything below
  // -2^63 gives INT64_MIN, all inexact. Otherwise 2.7 gives 2 and -2.7 gives -2, both inexact.
  if (std::isnan(d)) {
    *exact = false;
    return 0;
  }
  if (d >= kTwo63) {
    *exact = false;
    return std::numeric_limits<int64_t>::max();
  }
  if (d < -kTwo63) {
    *exact = false;
    return std::numeric_limits<int64_t>::min();
  }
  double t = std::trunc(d);
  *exact = (t == d);
  return static_cast<int64_t>(t);
}

}  // namespace

// The requested type is kept beside the value, which is stored only as an int64 or a double.
Number::Number(CFNumberType type, int64_t value) : Object("CFNumber"), type_(type), isFloat_(false), int_(value) {}
Number::Number(CFNumberType type, double value) : Object("CFNumber"), type_(type), isFloat_(true), float_(value) {}

// Mixed int and float are equal only when the double is exactly that integer, so 3 equals 3.0 but
// not 3.5. Two NaNs count as equal here, unlike with ==.
bool Number::equals(const Object &other) const {
  const auto *n = dynamic_cast<const Number *>(&other);
  if (!n) return false;
  if (!isFloat_ && !n->isFloat_) return int_ == n->int_;
  if (isFloat_ && n->isFloat_) return float_ == n->float_ || (std::isnan(float_) && std::isnan(n->float_));
  const Number &f = isFloat_ ? *this : *n;
  const Number &i = isFloat_ ? *n : *this;
  int64_t v;
  return exactInt(f.float_, &v) && v == i.int_;
}

CFHashCode Number::hash() const {
  int64_t v = int_;
  if (isFloat_ && !exactInt(float_, &v)) {
    uint64_t bits;
    std::memcpy(&bits, &float_, sizeof bits);
    return static_cast<CFHashCode>(bits ^ (bits >> 29));
  }
  return static_cast<CFHashCode>(v);
}

// Returns true only when the value converts exactly; out is still written when it returns false.
bool Number::get(CFNumberType type, void *out) const {
  Kind k = kindOf(type);
  if (k == Kind::Invalid || !out) return false;
  if (isFloatKind(k)) {
    double d;
    bool exact = true;
    if (isFloat_) {
      d = float_;
    } else {
      // Above 2^53 the cast can round: 2^53+1 becomes 2^53, back differs from int_, and the result
      // is inexact.
      d = static_cast<double>(int_);
      int64_t back;
      exact = exactInt(d, &back) && back == int_;
    }
    if (k == Kind::Float64) {
      std::memcpy(out, &d, sizeof d);
      return exact;
    }
    float f;
    // NaN stays NaN without affecting exactness.
    if (std::isnan(d)) {
      f = std::numeric_limits<float>::quiet_NaN();
    } else if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
      f = d > 0 ? FLT_MAX : -FLT_MAX;
      exact = false;
    } else {
      f = static_cast<float>(d);
      // A double such as 0.1 does not survive the cast to float, so the result is inexact.
      if (static_cast<double>(f) != d) exact = false;
    }
    std::memcpy(out, &f, sizeof f);
    return exact;
  }
  bool exact = true;
  // A float source is truncated: 2.5 read as Int32 stores 2 and returns false.
  int64_t v = isFloat_ ? truncToInt64(float_, &exact) : int_;
  bool fits;
  switch (k) {
    case Kind::Int8: fits = storeInt<int8_t>(v, out); break;
    case Kind::Int16: fits = storeInt<int16_t>(v, out); break;
    case Kind::Int32: fits = storeInt<int32_t>(v, out); break;
    // Int64 never saturates, so only truncation can make it inexact.
    default: fits = storeInt<int64_t>(v, out); break;
  }
  return exact && fits;
}

namespace {
// Built on first use and never deleted, so the singleton outlives static destruction.
BooleanObject &trueObject() {
  static BooleanObject *b = new BooleanObject(true);
  return *b;
}
BooleanObject &falseObject() {
  static BooleanObject *b = new BooleanObject(false);
  return *b;
}
}  // namespace

}  // namespace macplatform

using macplatform::Number;

extern "C" {

// Dynamic initialisation at load calls trueObject(), so the constant holds the singleton's ref
// from then on.
const CFBooleanRef kCFBooleanTrue = macplatform::toRef<CFBooleanRef>(&macplatform::trueObject());
const CFBooleanRef kCFBooleanFalse = macplatform::toRef<CFBooleanRef>(&macplatform::falseObject());

CFTypeID CFBooleanGetTypeID(void) { return macplatform::kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  auto *b = macplatform::as<macplatform::BooleanObject>(boolean);
  // A ref that as<> does not resolve to a BooleanObject reads as false.
  return b && b->value();
}

CFTypeID CFNumberGetTypeID(void) { return macplatform::kNumberTypeID; }

// The caller's buffer is read with memcpy at the kind's width, so it needs no alignment; float32
// widens to double exactly.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void *valuePtr) {
  using macplatform::Kind;
  Kind k = macplatform::kindOf(theType);
  if (k == Kind::Invalid || !valuePtr) return nullptr;
  Number *n = nullptr;
  // clang-format off
  switch (k) {
    case Kind::Int8: { int8_t v; std::memcpy(&v, valuePtr, sizeof v); n = new Number(theType, int64_t{v}); break; }
    case Kind::Int16: { int16_t v; std::memcpy(&v, valuePtr, sizeof v); n = new Number(theType, int64_t{v}); break; }
    case Kind::Int32: { int32_t v; std::memcpy(&v, valuePtr, sizeof v); n = new Number(theType, int64_t{v}); break; }
    case Kind::Int64: { int64_t v; std::memcpy(&v, valuePtr, sizeof v); n = new Number(theType, v); break; }
    case Kind::Float32: { float v; std::memcpy(&v, valuePtr, sizeof v); n = new Number(theType, double{v}); break; }
    case Kind::Float64: { double v; std::memcpy(&v, valuePtr, sizeof v); n = new Number(theType, v); break; }
    // Ruled out by the check above.
    case Kind::Invalid: break;
  }
  // clang-format on
  return macplatform::toRef<CFNumberRef>(n);
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  Number *n = Number::from(number);
  // 0 for a ref that is not a number.
  return n ? n->type() : 0;
}

// False for a bad ref, an invalid type, a null buffer or an inexact conversion.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) {
  Number *n = Number::from(number);
  return n && n->get(theType, valuePtr);
}

}  // extern "C"
