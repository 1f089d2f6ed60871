// Failure injection, slowed calls and call counting behind control::failCall.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace macplatform {

// Counts a call of `call`, sleeps first when the call is slowed, and answers
// true, with the injected status, when that call is to fail now. Cheap when
// nothing is injected. `call` must be one of the injectable names (the table
// in Faults.cpp); any other name aborts the process with a message.
bool injectedFailure(const char *call, int32_t *status);

// Whether `call` is one of the injectable names; for names made at run time
// (a property key from a caller), which are checked only when known.
bool injectableCall(std::string_view call);

// Runs `hook` on every control::reset(), in registration order. Areas
// register from a static initialiser of their own unit.
void registerResetHook(std::function<void()> hook);

}  // namespace macplatform
