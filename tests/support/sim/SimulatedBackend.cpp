// Linked into every suite but the X11 one (a folder of its own, out of the
// X11 suite's glob of tests/support/*.cpp): the suite runs on the simulated
// window server whatever the environment says (DISPLAY set, another
// MACSHIM_BACKEND), so that a suite run by hand never captures or posts
// input into a real desktop, and it refuses to run any test on another.
#include <MacPlatform/control/Core.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Before the first use of the platform layer: its back end is chosen once.
[[maybe_unused]] const bool kSimulationChosen = [] { return setenv("MACSHIM_BACKEND", "sim", 1) == 0; }();

class OnTheSimulation : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *name = macplatform::control::backendName();
    if (std::strcmp(name, "sim") == 0) return;
    // Something chose before the variable was set: stop before any test
    // reaches the desktop.
    std::fprintf(stderr, "this suite runs on the simulated back end only, but got %s\n", name);
    std::fflush(stderr);
    std::_Exit(1);
  }
};

[[maybe_unused]] ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new OnTheSimulation);

}  // namespace
