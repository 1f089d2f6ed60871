// The Darwin clock call, with Darwin's clock ids (not Linux's numbering).
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// CLOCK_REALTIME is 0 on both systems; Darwin adds the uptime clock.
#define CLOCK_UPTIME_RAW 8

// Nanoseconds of the given clock, or 0 for an unknown id. CLOCK_UPTIME_RAW
// is the monotonic raw clock plus an offset the control API can advance.
uint64_t clock_gettime_nsec_np(clockid_t clock_id);

#ifdef __cplusplus
}
#endif
