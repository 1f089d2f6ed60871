// What the platform asks of its dispatch queues beyond their public calls.
#pragma once

#include <dispatch/dispatch.h>

namespace macplatform {

// True on a worker of `queue`: whoever waits for the queue's work must not
// wait there.
bool runsOnQueue(dispatch_queue_t queue);

}  // namespace macplatform
