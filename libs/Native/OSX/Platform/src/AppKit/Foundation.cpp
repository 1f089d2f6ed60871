// Foundation's object classes over the CF object model, and the workspace's
// URL log.
#include "CoreFoundation/CFTypes.h"
#include "core/Faults.h"

#include <Foundation/Foundation.h>
#include <MacPlatform/control/System.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace macplatform {
namespace {

// The URL holds its own reference to its text string and drops it when destroyed. absoluteString
// hands out that string without retaining it.
class URL final : public Object {
 public:
  explicit URL(CFStringRef text) : Object("NSURL"), text_(static_cast<CFStringRef>(CFRetain(text))) {}
  ~URL() override { CFRelease(text_); }
  CFStringRef text() const { return text_; }

 private:
  CFStringRef text_;
};

class Workspace final : public Object {
 public:
  Workspace() : Object("NSWorkspace", false) {}
};

// Guards g_urls; a leaf lock.
std::mutex g_urlLock;
std::vector<std::string> g_urls;

[[maybe_unused]] const bool g_registered = [] {
  registerResetHook([] {
    std::lock_guard<std::mutex> lock(g_urlLock);
    g_urls.clear();
  });
  return true;
}();

CFTypeRef cf(const NSObject *object) { return NSObjectToCF(object); }

String *stringOf(const NSObject *object) { return String::from(cf(object)); }
Array *arrayOf(const NSObject *object) { return Array::from(cf(object)); }
// Immutable dictionaries give nullptr here. Every NSMutableDictionary method then treats them as
// empty, or does nothing.
Dictionary *mutableDictionaryOf(const NSObject *object) {
  Dictionary *d = Dictionary::from(cf(object));
  return d && d->isMutable() ? d : nullptr;
}

// This only reinterprets the CF reference as an NS pointer and drops const. No reference is taken
// or given up.
template <class T>
T *ns(CFTypeRef ref) {
  return static_cast<T *>(const_cast<void *>(ref));
}

bool urlTextAcceptable(const std::string &text) {
  // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto isAlpha = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  if (!isAlpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // This checks the whole text, not just the scheme. Space, control bytes and DEL refuse the URL,
  // while bytes above 0x7F pass.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

namespace control {

std::vector<std::string> openedURLs() {
  std::lock_guard<std::mutex> lock(g_urlLock);
  return g_urls;
}

}  // namespace control
}  // namespace macplatform

using namespace macplatform;

// ---- NSObject

NSObject *NSObject::retain() { return CFRetain(cf(this)) ? this : nullptr; }
void NSObject::release() { CFRelease(cf(this)); }
long NSObject::retainCount() const { return CFGetRetainCount(cf(this)); }

// ---- NSString

NSString *NSString::stringWithCString(const char *cString, NSStringEncoding encoding) {
  // Only UTF-8 and ASCII are accepted; any other encoding gives nullptr. The result carries the
  // one reference from the create call.
  if (!cString) return nullptr;
  CFStringEncoding cfEncoding;
  switch (encoding) {
    case NSUTF8StringEncoding: cfEncoding = kCFStringEncodingUTF8; break;
    case NSASCIIStringEncoding: cfEncoding = kCFStringEncodingASCII; break;
    default: return nullptr;
  }
  return ns<NSString>(CFStringCreateWithCString(kCFAllocatorDefault, cString, cfEncoding));
}

NSString *NSString::stringWithFormat(const char *format, ...) {
  if (!format) return nullptr;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first pass only measures the text. va_copy keeps a second list because this pass uses up
  // `args`. For example, "%d" with 42 gives needed 2, a 3-byte buffer, then a resize to 2.
  int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  NSString *result = nullptr;
  if (needed >= 0) {
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    // The second pass must write the same length it measured. Otherwise the result is nullptr.
    if (std::vsnprintf(text.data(), text.size(), format, again) == needed) {
      text.resize(static_cast<size_t>(needed));
      result = stringWithCString(text.c_str(), NSUTF8StringEncoding);
    }
  }
  va_end(again);
  return result;
}

const char *NSString::UTF8String() const {
  String *s = stringOf(this);
  // The pointer is into the String's own storage and stays valid only while that string lives.
  return s ? s->text().c_str() : nullptr;
}

NSUInteger NSString::length() const {
  String *s = stringOf(this);
  // The length counts UTF-16 units, not bytes. For example, "é" is 2 UTF-8 bytes but gives 1.
  return s ? static_cast<NSUInteger>(s->utf16Length()) : 0;
}

bool NSString::isEqualToString(const NSString *other) const {
  // Both sides must be strings; NULL or any other object compares unequal.
  return stringOf(this) && stringOf(other) && CFEqual(cf(this), cf(other));
}

// ---- NSURL

NSURL *NSURL::URLWithString(NSString *string) {
  String *s = stringOf(string);
  // The text is validated first. On success, the new URL retains the caller's CFString rather than
  // copying it.
  if (!s || !urlTextAcceptable(s->text())) return nullptr;
  return ns<NSURL>(new URL(string->cfString()));
}

NSString *NSURL::absoluteString() const {
  URL *u = as<URL>(cf(this));
  return u ? ns<NSString>(u->text()) : nullptr;
}

// ---- NSArray

NSArray *NSArray::arrayWithObjects(NSObject *const *objects, NSUInteger count) {
  // A count of 0 with NULL objects makes an empty array.
  if (count > 0 && !objects) return nullptr;
  std::vector<const void *> values;
  values.reserve(count);
  for (NSUInteger i = 0; i < count; ++i) {
    // One NULL or foreign element refuses the whole array. kCFTypeArrayCallBacks makes the array
    // retain each element.
    if (!Object::from(cf(objects[i]))) return nullptr;
    values.push_back(cf(objects[i]));
  }
  return ns<NSArray>(
      CFArrayCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()), &kCFTypeArrayCallBacks));
}

NSUInteger NSArray::count() const {
  Array *a = arrayOf(this);
  return a ? static_cast<NSUInteger>(a->count()) : 0;
}

NSObject *NSArray::objectAtIndex(NSUInteger index) const {
  Array *a = arrayOf(this);
  // An index past the end gives nullptr. The element is returned without a reference of its own.
  if (!a || index >= static_cast<NSUInteger>(a->count())) return nullptr;
  return ns<NSObject>(a->at(static_cast<CFIndex>(index)));
}

// ---- NSMutableDictionary

NSMutableDictionary *NSMutableDictionary::new_() {
  // The CF type callbacks make the dictionary retain both keys and values.
  return ns<NSMutableDictionary>(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks));
}

void NSMutableDictionary::setValue(NSObject *value, NSString *key) {
  Dictionary *d = mutableDictionaryOf(this);
  if (!d || !stringOf(key)) return;
  // A nil value removes the key, which matches valueForKey giving nil for it.
  if (!value) {
    d->remove(cf(key));
    return;
  }
  // A value that is not a known object is dropped silently, and any earlier value stays.
  if (!Object::from(cf(value))) return;
  d->set(cf(key), cf(value));
}

NSObject *NSMutableDictionary::valueForKey(NSString *key) const {
  Dictionary *d = mutableDictionaryOf(this);
  const void *value = nullptr;
  if (!d || !stringOf(key) || !d->lookup(cf(key), &value)) return nullptr;
  return ns<NSObject>(value);
}

void NSMutableDictionary::removeObjectForKey(NSString *key) {
  Dictionary *d = mutableDictionaryOf(this);
  if (d && stringOf(key)) d->remove(cf(key));
}

NSUInteger NSMutableDictionary::count() const {
  Dictionary *d = mutableDictionaryOf(this);
  return d ? static_cast<NSUInteger>(d->count()) : 0;
}

// ---- NSWorkspace

NSWorkspace *NSWorkspace::sharedWorkspace() {
  // Never freed: it is immortal, and calls may come from static destructors.
  static Workspace *shared = new Workspace;
  return ns<NSWorkspace>(shared);
}

bool NSWorkspace::openURL(NSURL *url) {
  // Both arguments are checked before the failure injection is consulted. A failing call, injected
  // or not, adds nothing to the URL log.
  if (!as<Workspace>(cf(this))) return false;
  URL *u = as<URL>(cf(url));
  if (!u) return false;
  int32_t status = 0;
  if (injectedFailure("-[NSWorkspace openURL:]", &status)) return false;
  // The text is copied out before g_urlLock is taken, so the lock covers only the append.
  std::string text = String::textOf(u->text());
  std::lock_guard<std::mutex> lock(g_urlLock);
  g_urls.push_back(std::move(text));
  return true;
}
