// Counting replacements of the C allocator's entry points. free, and every
// function that only releases or measures, stay the C library's own: the
// memory still comes from its allocator.
#include "AllocCount.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MACSHIM_BENCH_NO_ALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MACSHIM_BENCH_NO_ALLOC_HOOK 1
#endif
#endif

namespace {
// Initial-exec TLS of the executable: usable inside malloc without a call
// that could allocate.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tAllocations = 0;
std::atomic<uint64_t> gAllocations{0};
}  // namespace

namespace bench {
#ifdef MACSHIM_BENCH_NO_ALLOC_HOOK
bool allocCountingAvailable() { return false; }
#else
bool allocCountingAvailable() { return true; }
#endif
uint64_t threadAllocations() { return tAllocations; }
uint64_t processAllocations() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace bench

#ifndef MACSHIM_BENCH_NO_ALLOC_HOOK

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {
inline void count() {
  ++tAllocations;
  gAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {

void *malloc(size_t size) noexcept {
  count();
  return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}

// A resize is counted too: it may move the block.
void *realloc(void *p, size_t size) noexcept {
  count();
  return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void *p = __libc_memalign(alignment, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t size) noexcept {
  count();
  return __libc_memalign(4096, size);
}

}  // extern "C"

#endif
