// Whether this build runs under ASan or TSan, so that suites can use smaller
// frames and fewer rounds there. GCC and clang say it differently.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MACSHIM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MACSHIM_TEST_SANITIZED 1
#endif
#endif

namespace macshim_test {
#ifdef MACSHIM_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
}  // namespace macshim_test
