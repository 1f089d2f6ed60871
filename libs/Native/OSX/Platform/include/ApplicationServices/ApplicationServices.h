// ApplicationServices as the library uses it: the accessibility trust test.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the process is a trusted accessibility client. Never
// prompts. The answer is the control API's when it set one, else the back
// end's (sim: trusted; x11: when the server has XTEST).
Boolean AXIsProcessTrusted(void);

#ifdef __cplusplus
}
#endif
