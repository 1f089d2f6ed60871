// Clang's thread-safety annotations, so that the compiler checks which lock
// guards what (-Wthread-safety; the "tsa" preset builds with it). Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define MACSHIM_TSA(x) __attribute__((x))
#else
#define MACSHIM_TSA(x)
#endif

#define MACSHIM_CAPABILITY(name) MACSHIM_TSA(capability(name))
#define MACSHIM_GUARDED_BY(lock) MACSHIM_TSA(guarded_by(lock))
#define MACSHIM_PT_GUARDED_BY(lock) MACSHIM_TSA(pt_guarded_by(lock))
#define MACSHIM_REQUIRES(...) MACSHIM_TSA(requires_capability(__VA_ARGS__))
#define MACSHIM_REQUIRES_SHARED(...) MACSHIM_TSA(requires_shared_capability(__VA_ARGS__))
#define MACSHIM_ACQUIRE(...) MACSHIM_TSA(acquire_capability(__VA_ARGS__))
#define MACSHIM_RELEASE(...) MACSHIM_TSA(release_capability(__VA_ARGS__))
#define MACSHIM_RELEASE_SHARED(...) MACSHIM_TSA(release_shared_capability(__VA_ARGS__))
// For calls that return 0 when they got the lock.
#define MACSHIM_TRY_ACQUIRE(...) MACSHIM_TSA(try_acquire_capability(__VA_ARGS__))
#define MACSHIM_TRY_ACQUIRE_SHARED(...) MACSHIM_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define MACSHIM_EXCLUDES(...) MACSHIM_TSA(locks_excluded(__VA_ARGS__))
// A function whose locking the analysis cannot follow (a lock that leaves
// with a returned buffer, a record no other thread can reach yet); each use
// says why.
#define MACSHIM_NO_THREAD_SAFETY_ANALYSIS MACSHIM_TSA(no_thread_safety_analysis)
