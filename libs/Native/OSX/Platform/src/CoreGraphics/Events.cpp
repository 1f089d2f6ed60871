// Input events: sources, events, their fields, posting, and the event log.
#include "CoreGraphics/Events.h"

#include "core/Backend.h"
#include "core/Faults.h"

#include <MacPlatform/control/Displays.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace macplatform {
namespace {

// Implements the CGEvent C functions over Event and EventSource objects. Each create function
// checks its arguments and builds an Event that keeps its source's id and state. It seeds the
// event's fields through initField, which adds nothing to the write history, while the setters
// both store a value and append an EventWrite. CGEventPost snapshots the event under its lock,
// appends the snapshot to a bounded process-wide log and hands it to the back end. Destroying a
// source or an event appends to a separate release log; both id counters start at 1, so id 0 is
// free to mean no source.
std::atomic<uint64_t> nextSourceId{1};
std::atomic<uint64_t> nextEventId{1};

// Both deques are capped at control::kEventLogCapacity entries by appendBounded: posted holds
// snapshots of posted events, releases holds one entry per destroyed source or event.
struct Logs {
  // Guards both logs; a leaf lock (the back end is called outside it).
  std::mutex m;
  std::deque<EventRecord> posted;
  std::deque<control::EventRelease> releases;
};

// Never freed, so that objects released by static destructors at exit
// still find it.
Logs &logs() {
  // The first call allocates under the language's thread-safe static initialisation; every later
  // call returns the same object.
  static Logs *l = new Logs;
  return *l;
}

template <class T>
void appendBounded(std::deque<T> &to, T value) {
  // Drops at most one entry before appending, so a full deque stays at capacity: with capacity N
  // and N entries, the oldest goes and the new value becomes the last.
  if (to.size() >= control::kEventLogCapacity) to.pop_front();
  to.push_back(std::move(value));
}

// Called from the EventSource and Event destructors, so each destroyed object leaves its id in the
// release log.
void noteRelease(control::EventRelease::Kind kind, uint64_t id) {
  Logs &l = logs();
  std::lock_guard lock(l.m);
  appendBounded(l.releases, control::EventRelease{kind, id});
}

// Empties both logs under one lock acquisition, so a reader that takes the lock sees either both
// logs cleared or neither.
void clearLogs() {
  Logs &l = logs();
  std::lock_guard lock(l.m);
  l.posted.clear();
  l.releases.clear();
}

// Runs during static initialisation, so a platform reset also empties both logs; clearEventLog
// refers to this flag so that it is used.
const bool registered = [] {
  registerResetHook(clearLogs);
  return true;
}();

// The keys macOS creates with the secondary-fn flag: the arrows (which also
// count as numeric-pad keys), F1 to F20 and the navigation block.
CGEventFlags createdKeyFlags(CGKeyCode key) {
  // clang-format off
  switch (key) {
    case 0x7B: case 0x7C: case 0x7D: case 0x7E:  // left, right, down, up
      return kCGEventFlagMaskSecondaryFn | kCGEventFlagMaskNumericPad;
    case 0x7A: case 0x78: case 0x63: case 0x76: case 0x60:  // F1-F5
    case 0x61: case 0x62: case 0x64: case 0x65: case 0x6D:  // F6-F10
    case 0x67: case 0x6F: case 0x69: case 0x6B: case 0x71:  // F11-F15
    case 0x6A: case 0x40: case 0x4F: case 0x50: case 0x5A:  // F16-F20
    case 0x72:  // Help
    case 0x73:  // Home
    case 0x74:  // Page Up
    case 0x75:  // Forward Delete
    case 0x77:  // End
    case 0x79:  // Page Down
      return kCGEventFlagMaskSecondaryFn;
    default:
      return 0;
  }
  // clang-format on
}

// Relies on the CGEventType numbering: the first range covers left and right presses and releases,
// mouse moved and left and right drags; the second covers other-button press, release and drag.
// Key and scroll-wheel types fall outside both.
bool isMouseType(CGEventType type) {
  return (type >= kCGEventLeftMouseDown && type <= kCGEventRightMouseDragged) ||
         (type >= kCGEventOtherMouseDown && type <= kCGEventOtherMouseDragged);
}

// Only presses and releases count here. Moves and drags are mouse types but not button types, so
// CGEventCreateMouseEvent gives them a click state of 0.
bool isButtonType(CGEventType type) {
  // clang-format off
  switch (type) {
    case kCGEventLeftMouseDown: case kCGEventLeftMouseUp:
    case kCGEventRightMouseDown: case kCGEventRightMouseUp:
    case kCGEventOtherMouseDown: case kCGEventOtherMouseUp:
      return true;
    default:
      return false;
  }
  // clang-format on
}

CGPoint cursorLocation() {
  const Backend &b = backend();
  double x = 0, y = 0;
  // If the back end has a pointer query but it fails, the result is the origin and the cursor
  // query is not tried.
  if (b.pointer) return b.pointer(&x, &y) ? CGPoint{x, y} : CGPoint{0, 0};
  BackendCursor cursor;
  if (b.cursor && b.cursor(&cursor)) return CGPoint{cursor.x, cursor.y};
  return CGPoint{0, 0};
}

}  // namespace

// Integers pass through unchanged. Doubles truncate toward zero, NaN becomes 0 and values outside
// the int64 range clamp, so -3.7 gives -3 and 1e19 gives the int64 maximum.
int64_t fieldAsInteger(const EventFieldValue &value) {
  if (!value.isDouble) return value.integer;
  const double d = value.real;
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits in int64, so only values below it clamp to the minimum.
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

double fieldAsDouble(const EventFieldValue &value) {
  // Integers above 2^53 may lose their low bits in the conversion.
  return value.isDouble ? value.real : static_cast<double>(value.integer);
}

EventSource::EventSource(CGEventSourceStateID state)
    : Object("CGEventSource"), id_(nextSourceId.fetch_add(1)), state_(state) {}

EventSource::~EventSource() { noteRelease(control::EventRelease::Kind::Source, id_); }

// The flags go into both createdFlags and flags, so a later setFlags changes only flags and the
// creation value stays visible in posted records.
Event::Event(const EventSource *source, CGEventType type, CGPoint location, CGEventFlags flags) : Object("CGEvent") {
  record_.eventId = nextEventId.fetch_add(1);
  record_.sourceId = source ? source->id() : 0;
  record_.sourceState = source ? source->state() : 0;
  record_.type = type;
  record_.location = location;
  record_.createdFlags = record_.flags = flags;
}

Event::~Event() { noteRelease(control::EventRelease::Kind::Event, record_.eventId); }

// Stores the value without appending to writes, so writesOf counts only the set calls made after
// creation.
void Event::initField(CGEventField field, int64_t value) {
  std::lock_guard lock(m_);
  record_.fields[field] = EventFieldValue{false, value, 0};
}

void Event::initScroll(CGScrollEventUnit units, uint32_t wheelCount) {
  std::lock_guard lock(m_);
  record_.scrollUnits = units;
  record_.wheelCount = wheelCount;
}

// Overwrites the value and also appends to the history: two sets of one field leave the last value
// in fields and two entries in writes.
void Event::setInteger(CGEventField field, int64_t value) {
  std::lock_guard lock(m_);
  record_.fields[field] = EventFieldValue{false, value, 0};
  EventWrite w;
  w.kind = EventWrite::Kind::Integer;
  w.field = field;
  w.integer = value;
  record_.writes.push_back(w);
}

void Event::setDouble(CGEventField field, double value) {
  std::lock_guard lock(m_);
  // Replaces any integer stored for the field; readers then convert it through fieldAsInteger or
  // fieldAsDouble.
  record_.fields[field] = EventFieldValue{true, 0, value};
  EventWrite w;
  w.kind = EventWrite::Kind::Double;
  w.field = field;
  w.real = value;
  record_.writes.push_back(w);
}

int64_t Event::integer(CGEventField field) const {
  std::lock_guard lock(m_);
  return record_.integerField(field);
}

double Event::real(CGEventField field) const {
  std::lock_guard lock(m_);
  return record_.doubleField(field);
}

CGEventFlags Event::flags() const {
  std::lock_guard lock(m_);
  return record_.flags;
}

void Event::setFlags(CGEventFlags flags) {
  std::lock_guard lock(m_);
  record_.flags = flags;
  EventWrite w;
  w.kind = EventWrite::Kind::Flags;
  w.flags = flags;
  record_.writes.push_back(w);
}

// Copies the record under the event's lock and fills the summary members from the field map, so a
// field set only as a double still shows up as an integer here.
EventRecord Event::snapshot(CGEventTapLocation tap) const {
  std::lock_guard lock(m_);
  EventRecord r = record_;
  r.tap = tap;
  r.buttonNumber = r.integerField(kCGMouseEventButtonNumber);
  r.clickState = r.integerField(kCGMouseEventClickState);
  // The keycode is narrowed to CGKeyCode, so its high bits are dropped: 65541 becomes 5.
  r.keyCode = static_cast<CGKeyCode>(r.integerField(kCGKeyboardEventKeycode));
  r.deltas[0] = r.integerField(kCGScrollWheelEventDeltaAxis1);
  r.deltas[1] = r.integerField(kCGScrollWheelEventDeltaAxis2);
  r.deltas[2] = r.integerField(kCGScrollWheelEventDeltaAxis3);
  return r;
}

void logPostedEvent(const EventRecord &record) {
  Logs &l = logs();
  std::lock_guard lock(l.m);
  appendBounded(l.posted, record);
}

int64_t EventRecord::integerField(CGEventField field) const {
  auto it = fields.find(field);
  // A field that was never set reads as 0.
  return it == fields.end() ? 0 : fieldAsInteger(it->second);
}

double EventRecord::doubleField(CGEventField field) const {
  auto it = fields.find(field);
  return it == fields.end() ? 0 : fieldAsDouble(it->second);
}

size_t EventRecord::writesOf(CGEventField field) const {
  // Counts integer and double writes of one field; flag writes carry no field and are left out.
  return static_cast<size_t>(std::count_if(writes.begin(), writes.end(), [field](const EventWrite &w) {
    return w.kind != EventWrite::Kind::Flags && w.field == field;
  }));
}

size_t EventRecord::writesOfFlags() const {
  return static_cast<size_t>(std::count_if(writes.begin(), writes.end(),
                                           [](const EventWrite &w) { return w.kind == EventWrite::Kind::Flags; }));
}

namespace control {

std::vector<EventRecord> eventLog() {
  Logs &l = logs();
  std::lock_guard lock(l.m);
  // Returns a copy, so callers can iterate over it without holding the log lock.
  return std::vector<EventRecord>(l.posted.begin(), l.posted.end());
}

size_t eventLogSize() {
  Logs &l = logs();
  std::lock_guard lock(l.m);
  return l.posted.size();
}

void clearEventLog() {
  (void)registered;
  clearLogs();
}

// Works on a copy of the log. It groups log indices by source id in order of first appearance,
// skips events made without a source (id 0) and drops groups of one. With source ids 3, 0, 5, 3
// the groups are {0, 3} and {2}, and only {0, 3} is kept.
std::vector<std::vector<size_t>> eventsSharingSource() {
  const std::vector<EventRecord> log = eventLog();
  std::unordered_map<uint64_t, size_t> groupOf;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].sourceId == 0) continue;
    auto [it, fresh] = groupOf.emplace(log[i].sourceId, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  groups.erase(std::remove_if(groups.begin(), groups.end(), [](const auto &g) { return g.size() < 2; }), groups.end());
  return groups;
}

std::vector<EventRelease> eventReleases() {
  Logs &l = logs();
  std::lock_guard lock(l.m);
  return std::vector<EventRelease>(l.releases.begin(), l.releases.end());
}

}  // namespace control
}  // namespace macplatform

using macplatform::Event;
using macplatform::EventSource;
using macplatform::toRef;

extern "C" {

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID) {
  int32_t status = 0;
  if (macplatform::injectedFailure("CGEventSourceCreate", &status)) return nullptr;
  // Accepts only state ids from the private state to the HID system state.
  if (stateID < kCGEventSourceStatePrivate || stateID > kCGEventSourceStateHIDSystemState) return nullptr;
  return toRef<CGEventSourceRef>(new EventSource(stateID));
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units, uint32_t wheelCount,
                                         int32_t wheel1, ...) {
  int32_t status = 0;
  if (macplatform::injectedFailure("CGEventCreateScrollWheelEvent", &status)) return nullptr;
  if (units != kCGScrollEventUnitPixel && units != kCGScrollEventUnitLine) return nullptr;
  // Accepts only 1 to 3 wheels.
  if (wheelCount < 1 || wheelCount > 3) return nullptr;
  int32_t wheels[3] = {wheel1, 0, 0};
  va_list more;
  va_start(more, wheel1);
  // Reads only wheelCount - 1 variadic deltas, and axes that are not read stay 0. With wheelCount
  // 2 and deltas 5 and -3, the axis deltas are 5, -3 and 0.
  for (uint32_t i = 1; i < wheelCount; ++i) wheels[i] = va_arg(more, int32_t);
  va_end(more);

  auto *event = new Event(EventSource::from(source), kCGEventScrollWheel, macplatform::cursorLocation(), 0);
  event->initScroll(units, wheelCount);
  event->initField(kCGScrollWheelEventDeltaAxis1, wheels[0]);
  event->initField(kCGScrollWheelEventDeltaAxis2, wheels[1]);
  event->initField(kCGScrollWheelEventDeltaAxis3, wheels[2]);
  // Pixel units mark the scroll as continuous and line units do not.
  event->initField(kCGScrollWheelEventIsContinuous, units == kCGScrollEventUnitPixel ? 1 : 0);
  return toRef<CGEventRef>(event);
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType, CGPoint mouseCursorPosition,
                                   CGMouseButton mouseButton) {
  int32_t status = 0;
  if (macplatform::injectedFailure("CGEventCreateMouseEvent", &status)) return nullptr;
  // A null event type is accepted as well as the mouse types.
  if (mouseType != kCGEventNull && !macplatform::isMouseType(mouseType)) return nullptr;
  // For left and right types the button argument is replaced by the button the type implies; for
  // other-button types and the null type, the argument is kept.
  int64_t button = mouseButton;
  // clang-format off
  switch (mouseType) {
    case kCGEventLeftMouseDown: case kCGEventLeftMouseUp: case kCGEventLeftMouseDragged:
      button = kCGMouseButtonLeft;
      break;
    case kCGEventRightMouseDown: case kCGEventRightMouseUp: case kCGEventRightMouseDragged:
      button = kCGMouseButtonRight;
      break;
    default:
      break;
  }
  // clang-format on
  auto *event = new Event(EventSource::from(source), mouseType, mouseCursorPosition, 0);
  event->initField(kCGMouseEventButtonNumber, button);
  event->initField(kCGMouseEventClickState, macplatform::isButtonType(mouseType) ? 1 : 0);
  return toRef<CGEventRef>(event);
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown) {
  int32_t status = 0;
  if (macplatform::injectedFailure("CGEventCreateKeyboardEvent", &status)) return nullptr;
  // The starting flags come from createdKeyFlags, so an arrow key starts with secondary-fn and
  // numeric-pad set. The key code itself is not checked.
  auto *event = new Event(EventSource::from(source), keyDown ? kCGEventKeyDown : kCGEventKeyUp,
                          macplatform::cursorLocation(), macplatform::createdKeyFlags(virtualKey));
  event->initField(kCGKeyboardEventKeycode, virtualKey);
  return toRef<CGEventRef>(event);
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
  // A ref that is not an event is ignored; the getters below return 0, the null type or the origin
  // for it.
  if (Event *e = Event::from(event)) e->setInteger(field, value);
}

void CGEventSetDoubleValueField(CGEventRef event, CGEventField field, double value) {
  if (Event *e = Event::from(event)) e->setDouble(field, value);
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  Event *e = Event::from(event);
  return e ? e->integer(field) : 0;
}

double CGEventGetDoubleValueField(CGEventRef event, CGEventField field) {
  Event *e = Event::from(event);
  return e ? e->real(field) : 0;
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
  Event *e = Event::from(event);
  return e ? e->flags() : 0;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  if (Event *e = Event::from(event)) e->setFlags(flags);
}

CGEventType CGEventGetType(CGEventRef event) {
  Event *e = Event::from(event);
  return e ? e->type() : static_cast<CGEventType>(kCGEventNull);
}

CGPoint CGEventGetLocation(CGEventRef event) {
  Event *e = Event::from(event);
  return e ? e->location() : CGPoint{0, 0};
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  Event *e = Event::from(event);
  // Drops the event without a report when the ref is not an event, the tap is out of range or a
  // failure is injected.
  if (!e || tap > kCGAnnotatedSessionEventTap) return;
  int32_t status = 0;
  if (macplatform::injectedFailure("CGEventPost", &status)) return;
  const macplatform::EventRecord record = e->snapshot(tap);
  // The record is logged before the back end receives it.
  macplatform::logPostedEvent(record);
  const macplatform::Backend &b = macplatform::backend();
  if (b.postEvent) b.postEvent(record);
  // The simulation has no window system to move its cursor for it.
  if (std::string_view(b.name) == "sim" && macplatform::isMouseType(record.type) && std::isfinite(record.location.x) &&
      std::isfinite(record.location.y))
    macplatform::control::setCursorPosition(record.location.x, record.location.y);
}

}  // extern "C"
