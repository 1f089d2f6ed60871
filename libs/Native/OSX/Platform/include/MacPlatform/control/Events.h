// Control API, input events: the log of posted events, what each one
// carried and in which order its fields were written, which events came from
// one source, and the order in which events and sources were destroyed.
//
// Failure injection (control::failCall) names for this area:
//   "CGEventSourceCreate", "CGEventCreateMouseEvent",
//   "CGEventCreateKeyboardEvent", "CGEventCreateScrollWheelEvent" (each
//   gives NULL), "CGEventPost" (the event is lost).
// Live-object type names: "CGEvent", "CGEventSource".
// control::reset() empties the event log and the release log.
#pragma once

#include <CoreGraphics/CGEvent.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The record types live in macplatform itself: the back ends receive
// EventRecord too (src/Backend.h). control:: names them as well.
namespace macplatform {

struct EventFieldValue {
  bool isDouble = false;
  int64_t integer = 0;  // when !isDouble
  double real = 0;      // when isDouble
};

// One write made to an event after its creation.
struct EventWrite {
  enum class Kind { Integer, Double, Flags };
  Kind kind = Kind::Integer;
  CGEventField field = 0;  // Integer and Double writes
  int64_t integer = 0;     // Integer writes
  double real = 0;         // Double writes
  CGEventFlags flags = 0;  // Flags writes
};

// An event as it was when posted.
struct EventRecord {
  uint64_t eventId = 0;                  // unique per event object in the process
  uint64_t sourceId = 0;                 // unique per source object; 0: made without one
  CGEventSourceStateID sourceState = 0;  // of the source, when there is one
  CGEventTapLocation tap = kCGHIDEventTap;
  CGEventType type = kCGEventNull;
  CGPoint location{0, 0};
  // The fields below are read from the event's fields at posting.
  int64_t buttonNumber = 0;                                 // kCGMouseEventButtonNumber
  int64_t clickState = 0;                                   // kCGMouseEventClickState
  CGKeyCode keyCode = 0;                                    // kCGKeyboardEventKeycode
  int64_t deltas[3] = {0, 0, 0};                            // kCGScrollWheelEventDeltaAxis1..3
  CGEventFlags createdFlags = 0;                            // as creation set them
  CGEventFlags flags = 0;                                   // at posting
  CGScrollEventUnit scrollUnits = kCGScrollEventUnitPixel;  // scroll events
  uint32_t wheelCount = 0;                                  // scroll events
  // Every write after creation, in call order (fields and flags).
  std::vector<EventWrite> writes;
  // Every field's value at posting, creation's and written ones.
  std::map<CGEventField, EventFieldValue> fields;

  // The field read as CGEventGet{Integer,Double}ValueField reads it.
  int64_t integerField(CGEventField field) const;
  double doubleField(CGEventField field) const;
  // How many writes went to `field` (flags writes: writesOfFlags()).
  size_t writesOf(CGEventField field) const;
  size_t writesOfFlags() const;
};

}  // namespace macplatform

namespace macplatform::control {

using macplatform::EventFieldValue;
using macplatform::EventRecord;
using macplatform::EventWrite;

// The posted events, oldest first. The log keeps the latest
// kEventLogCapacity events; older ones are dropped first.
inline constexpr size_t kEventLogCapacity = 1 << 16;
std::vector<EventRecord> eventLog();
size_t eventLogSize();
void clearEventLog();

// Positions in eventLog() of events that came from one source, one group
// per shared source (only groups of two or more), in log order.
std::vector<std::vector<size_t>> eventsSharingSource();

// Events and sources in the order their last reference went (same capacity
// and reset as the log).
struct EventRelease {
  enum class Kind { Event, Source };
  Kind kind = Kind::Event;
  uint64_t id = 0;  // EventRecord::eventId or ::sourceId
};
std::vector<EventRelease> eventReleases();

}  // namespace macplatform::control
