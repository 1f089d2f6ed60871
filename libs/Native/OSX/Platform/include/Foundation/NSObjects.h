// Foundation's object classes as the library uses them.
//
// Objective-C classes become C++ classes without data of their own: a
// pointer to one of them is the CF object itself (CFRetain, CFRelease and the
// live-object counts apply), so NSString is CFString, NSArray is CFArray and
// NSMutableDictionary is CFMutableDictionary, as with toll-free bridging.
//
// Ownership: there are no autorelease pools. Every class method that makes
// an object (stringWithCString, URLWithString, arrayWithObjects, new_, ...)
// returns it with one reference that the caller releases. Getters that
// return objects (valueForKey, objectAtIndex) lend them: valid while the
// container holds them.
//
// A message to nil is written NSMessage(receiver, &Class::method, args...):
// with a null receiver nothing runs and the answer is zero (false, 0, nil),
// as in Objective-C. Methods called directly need a live receiver; one
// that is not a live object of the expected class is refused (no effect,
// zero answer).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus

#include <type_traits>
#include <utility>

typedef long NSInteger;
typedef unsigned long NSUInteger;

template <class T, class R, class... P, class... A>
R NSMessage(T *receiver, R (T::*method)(P...), A &&...args) {
  if (!receiver) {
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  return (receiver->*method)(std::forward<A>(args)...);
}
template <class T, class R, class... P, class... A>
R NSMessage(const T *receiver, R (T::*method)(P...) const, A &&...args) {
  if (!receiver) {
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  return (receiver->*method)(std::forward<A>(args)...);
}

class NSObject {
 public:
  // Adds a reference; answers the receiver.
  NSObject *retain();
  // Drops a reference; the object goes with the last one.
  void release();
  long retainCount() const;

  NSObject(const NSObject &) = delete;
  NSObject &operator=(const NSObject &) = delete;

 protected:
  // Instances are made only by the layer.
  NSObject() = default;
  ~NSObject() = default;
};

// The CF reference of an object, for CF calls (CFGetRetainCount, CFEqual).
inline CFTypeRef NSObjectToCF(const NSObject *object) { return static_cast<const void *>(object); }

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding { NSASCIIStringEncoding = 1, NSUTF8StringEncoding = 4 };

class NSString : public NSObject {
 public:
  // The text of cString in `encoding` (UTF-8 or ASCII). NULL, text that is
  // not valid in the encoding, or another encoding: nil.
  static NSString *stringWithCString(const char *cString, NSStringEncoding encoding);
  // printf-style formatting (no %@). nil when formatting fails or the result
  // is not valid UTF-8.
  static NSString *stringWithFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

  // The text, valid while the string lives.
  const char *UTF8String() const;
  // Length in UTF-16 code units.
  NSUInteger length() const;
  bool isEqualToString(const NSString *other) const;

  CFStringRef cfString() const { return static_cast<CFStringRef>(NSObjectToCF(this)); }
};

// A string literal, as @"..." (immortal: retain and release do nothing).
#define NSSTR(s) ((NSString *)CFSTR(s))

class NSURL : public NSObject {
 public:
  // nil for nil, an empty string, a string without a scheme ("scheme:..."),
  // or one holding spaces or control characters.
  static NSURL *URLWithString(NSString *string);
  // The address as given; lent, valid while the URL lives.
  NSString *absoluteString() const;
};

class NSArray : public NSObject {
 public:
  // An array holding (and retaining) the first `count` objects. nil when
  // `objects` is NULL with a count above 0 or when any object is nil.
  static NSArray *arrayWithObjects(NSObject *const *objects, NSUInteger count);
  NSUInteger count() const;
  // Lent; nil out of range.
  NSObject *objectAtIndex(NSUInteger index) const;
};

// String keys (compared by text), object values. Values are retained while
// held; a replaced or removed value loses the dictionary's reference. Each
// call is atomic with respect to the others; sequences of calls need the
// caller's own lock.
class NSMutableDictionary : public NSObject {
 public:
  // A new, empty dictionary (Objective-C's +new).
  static NSMutableDictionary *new_();
  // Stores value under key, replacing what was there. A nil value removes
  // the key (key-value coding); a nil key does nothing.
  void setValue(NSObject *value, NSString *key);
  // Lent; nil when the key is absent.
  NSObject *valueForKey(NSString *key) const;
  void removeObjectForKey(NSString *key);
  NSUInteger count() const;
};

// The shared workspace. Opening a URL only records it in the control API's
// URL log: nothing is handed to a shell or to any other process.
class NSWorkspace : public NSObject {
 public:
  // The one workspace (immortal: retain and release do nothing).
  static NSWorkspace *sharedWorkspace();
  // true when the URL was taken (recorded); false for nil or a non-URL.
  // Injectable failure "-[NSWorkspace openURL:]": false, nothing recorded.
  bool openURL(NSURL *url);
};

#endif  // __cplusplus
