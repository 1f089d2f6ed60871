// Screen-capture permission.
#pragma once

#include <CoreGraphics/CGBase.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether the process may capture the screen, without prompting. The answer
// is the control API's when it set one, else the back end's (sim: allowed;
// x11: allowed once the display is open).
bool CGPreflightScreenCaptureAccess(void);
// Asks for the permission. It grants nothing here: it answers as the
// preflight does. Both calls are counted (control::screenCapture*Calls).
bool CGRequestScreenCaptureAccess(void);

#ifdef __cplusplus
}
#endif
