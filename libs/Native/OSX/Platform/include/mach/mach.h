// Mach as the library uses it: task self, semaphores and error strings.
//
// A semaphore here is a wake-all event without memory: semaphore_signal_all
// releases exactly the threads waiting at that moment, a signal with no waiter
// is lost, and a wait that begins later blocks until the next signal.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef kern_return_t mach_error_t;
typedef uint32_t mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t semaphore_t;
typedef int clock_res_t;

typedef struct mach_timespec {
  unsigned int tv_sec;
  clock_res_t tv_nsec;
} mach_timespec_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ADDRESS 1
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_ABORTED 14
#define KERN_INVALID_NAME 15
#define KERN_INVALID_TASK 16
#define KERN_INVALID_VALUE 18
#define KERN_TERMINATED 37
#define KERN_OPERATION_TIMED_OUT 49

#define SYNC_POLICY_FIFO 0
#define SYNC_POLICY_LIFO 3

#define MACH_PORT_NULL ((mach_port_t)0)

task_t mach_task_self(void);

// Unknown semaphores and foreign tasks are refused with KERN_INVALID_ARGUMENT
// or KERN_INVALID_NAME. Destroying a semaphore releases its waiters with
// KERN_TERMINATED.
kern_return_t semaphore_create(task_t task, semaphore_t *semaphore, int policy, int value);
kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore);
kern_return_t semaphore_signal(semaphore_t semaphore);
kern_return_t semaphore_signal_all(semaphore_t semaphore);
kern_return_t semaphore_wait(semaphore_t semaphore);
// KERN_OPERATION_TIMED_OUT when no signal came within wait_time.
kern_return_t semaphore_timedwait(semaphore_t semaphore, mach_timespec_t wait_time);

// A text of our own for every code; never NULL. Unknown codes (errno values
// passed through by callers included) get a generic text.
const char *mach_error_string(mach_error_t error_value);

#ifdef __cplusplus
}
#endif
