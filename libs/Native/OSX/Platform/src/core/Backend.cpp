#include "core/Backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace macplatform {

const std::vector<BackendEntry> &backendTable() {
  static const std::vector<BackendEntry> table = [] {
    std::vector<BackendEntry> t;
    if (connectX11Backend) t.push_back({"x11", connectX11Backend});
    t.push_back({"sim", connectSimBackend});
    return t;
  }();
  return table;
}

namespace {

Backend choose() {
  Backend chosen;
  std::string why;
  const char *wanted = std::getenv("MACSHIM_BACKEND");
  if (wanted && *wanted) {
    for (const auto &entry : backendTable()) {
      if (std::strcmp(entry.name, wanted) != 0) continue;
      if (entry.connect(&chosen, &why)) {
        std::fprintf(stderr, "MacPlatform: back end %s\n", chosen.name);
        return chosen;
      }
      break;
    }
    if (why.empty()) why = "no such back end in this build";
    // A process always gets a window server: a failed explicit choice falls
    // back to the simulation after saying why.
    std::fprintf(stderr, "MacPlatform: back end %s unavailable (%s); using sim\n", wanted, why.c_str());
    connectSimBackend(&chosen, &why);
    return chosen;
  }
  if (connectX11Backend && x11ServerReachable && x11ServerReachable() && connectX11Backend(&chosen, &why)) {
    std::fprintf(stderr, "MacPlatform: back end %s\n", chosen.name);
    return chosen;
  }
  connectSimBackend(&chosen, &why);
  std::fprintf(stderr, "MacPlatform: back end %s\n", chosen.name);
  return chosen;
}

}  // namespace

const Backend &backend() {
  static const Backend chosen = choose();
  return chosen;
}

}  // namespace macplatform
