// Failure injection and call counting behind control::failCall.
#pragma once

#include <cstdint>
#include <functional>

namespace macplatform {

// Counts a call of `call` and answers true, with the injected status, when
// that call is to fail now. Cheap when nothing is injected.
bool injectedFailure(const char *call, int32_t *status);

// Runs `hook` on every control::reset(), in registration order. Areas
// register from a static initialiser of their own unit.
void registerResetHook(std::function<void()> hook);

}  // namespace macplatform
