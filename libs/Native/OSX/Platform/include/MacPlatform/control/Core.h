// Control API, core: failure injection, live-object counts, the uptime clock,
// surfaces made by hand, and resetting the world between tests.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace macplatform::control {

// Makes the platform call named `call` (its C name, for example
// "CGDisplayStreamStart") fail with `status` for its next `times` calls, or
// for every call when `times` is negative; times 0 clears the failure. A
// call that fails this way has no other effect. Names are listed where each
// area documents its calls; the core's are "semaphore_create",
// "semaphore_destroy", "semaphore_signal", "semaphore_signal_all",
// "semaphore_wait", "semaphore_timedwait" (a kern_return_t),
// "IOSurfaceLock", "IOSurfaceUnlock" (an IOReturn), "IOSurfaceCreate" (no
// surface is made, for a display stream or createSurface) and
// "dispatch_queue_create" (returns NULL; the status is not used).
// A failing call is counted but checks nothing else first.
// Every function here that takes a call name refuses a name that is not
// injectable: it prints the name on standard error and aborts the process,
// so that a misspelt name cannot pass unnoticed.
void failCall(std::string_view call, int32_t status, int times = -1);
// Slows the call named `call`: its next `times` calls (every call when
// negative; 0 clears) sleep `milliseconds` before they do anything else,
// an injected failure included. For tests of what overlaps a slow call.
void delayCall(std::string_view call, uint32_t milliseconds, int times = -1);
// Ends the failure and the delay of one call, or of every call.
void clearFailure(std::string_view call);
void clearFailures();
// How many times `call` has been made since the last reset (every call that
// checks for injected failures counts, failed or not, and is counted before
// any delay).
uint64_t callCount(std::string_view call);

// Live objects by type name ("CFArray", "CFDictionary", "CFNumber",
// "CFString", "IOSurface", "CGDisplayStream", "VTCompressionSession", ...).
// Immortal objects (booleans, constant strings) are not counted.
size_t liveObjects(std::string_view typeName);
size_t liveObjectsTotal();
std::map<std::string, size_t> liveObjectCounts();
// Object calls (CFRetain, CFRelease, CFGetRetainCount, CFGetTypeID, CFEqual,
// CFHash) made on a pointer that is not NULL and not a live object: a freed
// object, one released too often, or a stray pointer. Such a call does
// nothing; the first of each name is also said on standard error. Counts by
// call name since start-up (reset() keeps them); names never made are absent.
std::map<std::string, uint64_t> strayObjectCalls();
// Semaphores and dispatch queues are not CF objects but are counted too.
// A queue counts until its last reference is gone, its remaining work has
// run and its workers have ended.
size_t liveSemaphores();
size_t liveQueues();
// Waits up to timeoutMs for every queue whose last reference is gone to
// finish its work and end its workers; true when none is left.
bool waitForQueues(uint64_t timeoutMs = 5000);

// Threads waiting on `semaphore` now (0 for an unknown name): lets a test
// wake a known set of waiters.
size_t semaphoreWaiters(uint32_t semaphore);

// Moves CLOCK_UPTIME_RAW forward by `ns` nanoseconds (never back).
void advanceUptime(uint64_t ns);

// A BGRA surface of its own, for tests (returned with one reference).
// bytesPerRow 0 means width * 4; a smaller value is raised to width * 4.
// NULL for a zero size or a buffer above 1 GiB.
IOSurfaceRef createSurface(size_t width, size_t height, size_t bytesPerRow = 0);

// The back end this process runs on ("sim" or "x11"). The first call makes
// the choice, as the first use of the window server would.
const char *backendName();

// Puts the world back as at start-up: every area's reset hook runs (default
// displays, no injected failures, empty logs, default answers). Objects that
// tests still hold stay valid.
void reset();

}  // namespace macplatform::control
