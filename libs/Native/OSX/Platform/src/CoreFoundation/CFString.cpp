// CFString: immutable UTF-8 text; constant strings are interned and immortal.
#include "CoreFoundation/CFTypes.h"

#include <cstring>
#include <map>

namespace macplatform {

bool isValidUTF8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

String::String(std::string text, bool immortal) : Object("CFString", !immortal), text_(std::move(text)) {
  for (unsigned char c : text_) {
    if (c >= 0x80) ascii_ = false;
    // Each lead byte starts a code point; four-byte forms need two UTF-16 units.
    if ((c & 0xC0) != 0x80) ++utf16Length_;
    if ((c & 0xF8) == 0xF0) ++utf16Length_;
  }
}

bool String::equals(const Object &other) const {
  const auto *s = dynamic_cast<const String *>(&other);
  return s && s->text_ == text_;
}

CFHashCode String::hash() const { return static_cast<CFHashCode>(std::hash<std::string>{}(text_)); }

std::string String::textOf(CFTypeRef cf) {
  String *s = from(cf);
  return s ? s->text_ : std::string();
}

namespace {

bool supported(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII;
}

// Guards the interned constant strings; leaf lock. Never freed: constants
// must outlive every static destructor that might still print one.
struct Constants {
  std::mutex m;
  std::map<std::string, String *, std::less<>> byText;
};

Constants &constants() {
  static Constants *c = new Constants;
  return *c;
}

}  // namespace
}  // namespace macplatform

using macplatform::String;

extern "C" {

CFTypeID CFStringGetTypeID(void) { return macplatform::kStringTypeID; }

// The allocator argument is ignored. cStr must be NUL-terminated, and a null pointer or any
// encoding other than UTF-8 or ASCII returns null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding encoding) {
  if (!cStr || !macplatform::supported(encoding)) return nullptr;
  std::string_view bytes(cStr);
  // Bytes that are not well-formed UTF-8 give null under either encoding, before any object is
  // made.
  if (!macplatform::isValidUTF8(bytes)) return nullptr;
  auto *s = new String(std::string(bytes));
  // The ASCII check needs the counts the constructor computes, so the string is built first and
  // released again when any byte is 0x80 or above.
  if (encoding == kCFStringEncodingASCII && !s->isASCII()) {
    s->release();
    return nullptr;
  }
  return macplatform::toRef<CFStringRef>(s);
}

// The pointer is into the string's own text, so it stays usable only as long as the string object
// lives.
const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  String *s = String::from(theString);
  if (!s || !macplatform::supported(encoding)) return nullptr;
  if (encoding == kCFStringEncodingASCII && !s->isASCII()) return nullptr;
  return s->text().c_str();
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (!buffer || bufferSize <= 0) return false;
  // Every later failure leaves an empty C string in the buffer rather than stale bytes.
  buffer[0] = '\0';
  String *s = String::from(theString);
  if (!s || !macplatform::supported(encoding)) return false;
  if (encoding == kCFStringEncodingASCII && !s->isASCII()) return false;
  const std::string &t = s->text();
  // The text plus its terminator must fit whole; nothing is truncated. Example: "abc" needs
  // bufferSize of at least 4, and 3 returns false.
  if (t.size() + 1 > static_cast<size_t>(bufferSize)) return false;
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return true;
}

CFIndex CFStringGetLength(CFStringRef theString) {
  String *s = String::from(theString);
  // Counts UTF-16 code units, not bytes, and gives 0 for null or non-string references.
  return s ? s->utf16Length() : 0;
}

CFStringRef __CFStringMakeConstantString(const char *cStr) {
  // Invalid UTF-8 yields null, and nothing is interned for it.
  if (!cStr || !macplatform::isValidUTF8(cStr)) return nullptr;
  auto &c = macplatform::constants();
  std::lock_guard<std::mutex> lock(c.m);
  auto it = c.byText.find(std::string_view(cStr));
  // The first request for a given text makes an immortal String; every later request with equal
  // bytes returns that same object. The lookup by string_view relies on std::less<> so no
  // temporary std::string is built for it.
  if (it == c.byText.end()) it = c.byText.emplace(cStr, new String(cStr, true)).first;
  return macplatform::toRef<CFStringRef>(it->second);
}

}  // extern "C"
