// libdispatch as the library uses it: concurrent queues with labels and
// reference counts. A queue runs its work on a small pool of worker threads
// of its own, so two items of one concurrent queue can run at the same time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s *dispatch_queue_t;
typedef struct dispatch_queue_attr_s *dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void *context);

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)NULL)
extern struct dispatch_queue_attr_s _dispatch_queue_attr_concurrent;
#define DISPATCH_QUEUE_CONCURRENT (&_dispatch_queue_attr_concurrent)

// The label is copied. A queue lives until its last reference is released;
// work already submitted still runs after that, then the workers end.
dispatch_queue_t dispatch_queue_create(const char *label, dispatch_queue_attr_t attr);
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);
// The label given at creation ("" for NULL); valid while the queue lives.
// A NULL queue asks for the label of the queue running the caller ("" when
// none); an unknown queue gives "".
// Submission to NULL or to a queue whose last reference is gone is refused.
// An attr other than the two below gives NULL.
const char *dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work);

#ifdef __cplusplus
}

#include <functional>
// C++ stand-in for blocks: the platform has no block syntax.
void dispatch_async(dispatch_queue_t queue, std::function<void()> work);
#endif
