// A process of its own for the X11 suite: makes one virtual display through
// the library, prints its id and ends, either the ordinary way ("exit") or
// at once, as a crash would ("die"), without removing it.
#include "MacShim.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "die") != 0)) {
    std::fprintf(stderr, "usage: %s exit|die\n", argv[0]);
    return 2;
  }
  uint32_t id = NativeVirtualDisplayCreate("child", 640, 480, 640, 480, 60, false, 96, 1, 2, 3);
  std::printf("%u\n", id);
  std::fflush(stdout);
  if (std::strcmp(argv[1], "die") == 0) _exit(id ? 0 : 1);
  return id ? 0 : 1;
}
