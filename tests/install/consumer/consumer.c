#include <MacShim.h>
#include <stdio.h>

int main(void) {
  CGDirectDisplayID ids[30];
  uint32_t n = NativeGetActiveDisplayList(ids);
  if (n == 0 || n > 30) {
    fprintf(stderr, "no display (0x%08X)\n", n);
    return 1;
  }
  printf("%u display(s), first %u: %zu x %zu\n", n, ids[0], NativeDisplayPixelsWide(ids[0]),
         NativeDisplayPixelsHigh(ids[0]));
  return 0;
}
