// Object model: the registry of live objects, per-type live counts and the
// CoreFoundation object calls.
#include "core/Object.h"

#include <MacPlatform/control/Core.h>

#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

namespace macplatform {
namespace {

// Guards the set of live objects and the per-type counts. A leaf lock: no
// other lock is taken while it is held, and no callback runs under it.
// Allocated once and never freed, so objects released by other units'
// static destructors at exit still find it.
struct Registry {
  std::mutex m;
  std::unordered_set<const Object *> live;
  std::map<std::string, size_t, std::less<>> counts;
  std::map<std::string, CFTypeID, std::less<>> typeIDs;
  CFTypeID nextTypeID = 1000;
  // Object calls made on something that is not a live object, by call name
  // (a literal). Never reset: a leak check compares against its own start.
  std::map<std::string, uint64_t, std::less<>> stray;
};

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

constexpr long kImmortalRetainCount = LONG_MAX / 2;

// The object behind `cf`; counts the call, and says so the first time for
// that call, when `cf` is not NULL yet names no live object (freed,
// released once too often, or never one of ours). Such a call is a bug of
// the caller that a plain return would hide.
Object *live(CFTypeRef cf, const char *call) {
  Object *o = Object::from(cf);
  if (o || !cf) return o;
  Registry &r = registry();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(r.m);
    first = r.stray[call]++ == 0;
  }
  if (first)
    std::fprintf(stderr, "MacPlatform: %s of %p, which is not a live object (later ones are counted quietly)\n", call,
                 cf);
  return nullptr;
}

}  // namespace

Object::Object(const char *typeName, bool counted) : type_(typeName ? typeName : "Object"), counted_(counted) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  r.live.insert(this);
  if (counted_) {
    auto it = r.counts.find(std::string_view(type_));
    if (it == r.counts.end()) it = r.counts.emplace(type_, 0).first;
    ++it->second;
  }
}

Object::~Object() {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  r.live.erase(this);
  if (counted_) {
    auto it = r.counts.find(std::string_view(type_));
    if (it != r.counts.end() && it->second > 0) --it->second;
  }
  magic_ = 0;
}

void Object::retain() {
  if (counted_) refs_.fetch_add(1, std::memory_order_relaxed);
}

void Object::release() {
  if (!counted_) return;
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    {
      // Leave the registry before teardown so that no lookup finds an object
      // whose destructor has begun.
      Registry &r = registry();
      std::lock_guard<std::mutex> lock(r.m);
      r.live.erase(this);
    }
    delete this;
  }
}

long Object::retainCount() const { return counted_ ? refs_.load(std::memory_order_relaxed) : kImmortalRetainCount; }

CFTypeID Object::typeID() const { return typeIDForName(type_); }

Object *Object::from(CFTypeRef cf) {
  if (!cf) return nullptr;
  const Object *candidate = static_cast<const Object *>(cf);
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  if (r.live.find(candidate) == r.live.end()) return nullptr;
  if (candidate->magic_ != kMagic) return nullptr;
  return const_cast<Object *>(candidate);
}

CFTypeID Object::typeIDForName(const char *typeName) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  std::string_view name = typeName ? typeName : "";
  auto it = r.typeIDs.find(name);
  if (it == r.typeIDs.end()) it = r.typeIDs.emplace(std::string(name), r.nextTypeID++).first;
  return it->second;
}

namespace control {

size_t liveObjects(std::string_view typeName) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  auto it = r.counts.find(typeName);
  return it == r.counts.end() ? 0 : it->second;
}

size_t liveObjectsTotal() {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  size_t total = 0;
  for (const auto &entry : r.counts) total += entry.second;
  return total;
}

std::map<std::string, uint64_t> strayObjectCalls() {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  return {r.stray.begin(), r.stray.end()};
}

std::map<std::string, size_t> liveObjectCounts() {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  std::map<std::string, size_t> out;
  for (const auto &entry : r.counts)
    if (entry.second) out.emplace(entry.first, entry.second);
  return out;
}

}  // namespace control
}  // namespace macplatform

using macplatform::Object;

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
  Object *o = macplatform::live(cf, "CFRetain");
  if (!o) return nullptr;
  o->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (Object *o = macplatform::live(cf, "CFRelease")) o->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  Object *o = macplatform::live(cf, "CFGetRetainCount");
  return o ? o->retainCount() : 0;
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  Object *o = macplatform::live(cf, "CFGetTypeID");
  return o ? o->typeID() : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  Object *x = macplatform::live(a, "CFEqual");
  Object *y = macplatform::live(b, "CFEqual");
  if (!x || !y) return false;
  if (x == y) return true;
  if (x->typeID() != y->typeID()) return false;
  return x->equals(*y);
}

CFHashCode CFHash(CFTypeRef cf) {
  Object *o = macplatform::live(cf, "CFHash");
  return o ? o->hash() : 0;
}

}  // extern "C"
