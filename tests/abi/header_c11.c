/* MacShim.h must stand alone in a strict C11 translation unit. */
#include "MacShim.h"

int macshimHeaderC11Sizes(void) {
  return (int)(sizeof(FrameType) + sizeof(FrameSubType) + sizeof(Byte) + sizeof(CGDirectDisplayID) +
               sizeof(MessageBoxResult) + sizeof(CGDisplayStreamRef));
}
