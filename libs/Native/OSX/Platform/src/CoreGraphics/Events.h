// Input events inside the layer: the event and source objects. The record
// of a posted event, which the back ends receive, is EventRecord
// (MacPlatform/control/Events.h).
#pragma once

#include "core/Object.h"

#include <CoreGraphics/CGEvent.h>
#include <MacPlatform/control/Events.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace macplatform {

class EventSource final : public Object {
 public:
  explicit EventSource(CGEventSourceStateID state);
  ~EventSource() override;
  uint64_t id() const { return id_; }
  CGEventSourceStateID state() const { return state_; }

  static EventSource *from(CFTypeRef cf) { return as<EventSource>(cf); }

 private:
  const uint64_t id_;
  const CGEventSourceStateID state_;
};

class Event final : public Object {
 public:
  // `source` may be null; only its identity is kept.
  Event(const EventSource *source, CGEventType type, CGPoint location, CGEventFlags flags);
  ~Event() override;

  // Creation's writes: not logged as writes.
  void initField(CGEventField field, int64_t value);
  void initScroll(CGScrollEventUnit units, uint32_t wheelCount);

  void setInteger(CGEventField field, int64_t value);
  void setDouble(CGEventField field, double value);
  int64_t integer(CGEventField field) const;
  double real(CGEventField field) const;
  CGEventFlags flags() const;
  void setFlags(CGEventFlags flags);
  CGEventType type() const { return record_.type; }
  CGPoint location() const { return record_.location; }

  // The event as it stands, for posting.
  EventRecord snapshot(CGEventTapLocation tap) const;

  static Event *from(CFTypeRef cf) { return as<Event>(cf); }

 private:
  // Guards record_ (fields, flags, writes) against a caller that shares the
  // event between threads; a leaf lock.
  mutable std::mutex m_;
  EventRecord record_;
};

// Reads a field value as the getters do (safe for any double).
int64_t fieldAsInteger(const EventFieldValue &value);
double fieldAsDouble(const EventFieldValue &value);

// Appends to the event log (bounded) and the release log.
void logPostedEvent(const EventRecord &record);

}  // namespace macplatform
