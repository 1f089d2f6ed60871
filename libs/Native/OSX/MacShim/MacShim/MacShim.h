/*
 * libMacShim: the native side of the screen-sharing server.
 *
 * A plain C interface of 25 functions, bound by name at run time. Every
 * export runs on its caller's thread. Failure is a NULL pointer, 0 where a
 * display id is expected, or a small status: 0 is success, positive codes are
 * distinct failure points, negative codes a missing precondition. The capture
 * exports print their failures to standard output; the others print nothing.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef MACSHIM_H
#define MACSHIM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t Byte;
typedef uint32_t CGDirectDisplayID;
typedef struct CGDisplayStream *CGDisplayStreamRef;
typedef uint32_t CGDisplayChangeSummaryFlags;
typedef void (*CGDisplayReconfigurationCallBack)(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                                 void *userInfo);

/* The server's shared enumerations, passed as 32-bit integers. */
typedef int32_t FrameType;
enum { kFrameTypeRaw = 0, kFrameTypeJpeg = 1, kFrameTypePng = 2, kFrameTypeEncoded = 3 };
typedef int32_t FrameSubType;
enum { kFrameSubTypeH264 = 0, kFrameSubTypeH265 = 1 };
typedef int32_t ApplicationActivationPolicy;
enum { kActivationPolicyRegular = 0, kActivationPolicyAccessory = 1, kActivationPolicyProhibited = 2 };
typedef int32_t MessageBoxIcon;
enum {
  kMessageBoxIconNone = 0,
  kMessageBoxIconInformation = 1,
  kMessageBoxIconWarning = 2,
  kMessageBoxIconError = 3,
  kMessageBoxIconQuestion = 4
};
typedef int32_t MessageBoxResult;
enum { kMessageBoxDefault = 0, kMessageBoxAlternate = 1, kMessageBoxOther = 2, kMessageBoxCancel = 3 };

/* ---- Capture streams ------------------------------------------------------
 * A stream handle (`displayId`) is the position of the stream's record among
 * all records: create handles 0, 1, 2 ... in order, destroy them from the
 * highest handle down, and never destroy a stream while another call for it
 * runs or while its buffer is held.
 */

/* Makes a stopped display stream of `display` at the output size, and for
 * frameType kFrameTypeEncoded its H.264 encoder session. Returns the stream
 * (owned by the library, never released by the caller) or NULL. */
CGDisplayStreamRef CaptureDisplayStreamCreate(CGDirectDisplayID display, int32_t displayId, int32_t outputWidth,
                                              int32_t outputHeight, FrameType frameType, FrameSubType videoSubType,
                                              int32_t fps, int32_t bitrate, bool showCursor);

/* Tears the stream down with everything it holds. Unknown handles: no effect. */
void CaptureDisplayStreamDestroy(int32_t displayId);

/* One capture tick. Returns the stream's buffer, locked by the calling
 * thread, valid until CaptureDisplayStreamUnlockFrame with the same pointer
 * on the same thread; or NULL. */
Byte *CaptureDisplayStreamGetFrame(int32_t displayId, FrameType frameType, int32_t *length, int64_t *presentationTime,
                                   int32_t *mouseX, int32_t *mouseY, bool *inputProcessed, bool force);

/* Releases a buffer from CaptureDisplayStreamGetFrame. -1 when no stream was
 * ever created, the handle is refused or the unlock fails; -2 for NULL; 0
 * otherwise (also for a pointer that is neither of the stream's buffers). */
int CaptureDisplayStreamUnlockFrame(int32_t displayId, Byte *buffer);

/* Changes the bit rate (0 = default by pixel count) and cursor visibility. */
int CaptureDisplayStreamSetParameters(int32_t displayId, int32_t bitrate, bool showCursor);

/* ---- Displays ------------------------------------------------------------ */

/* -1 for a NULL function, else the platform's status (0 on success). */
int32_t CaptureDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack cb);

/* Writes at most 30 ids to `ids`. Returns the count (1 to 30), 0xFFFFFFFE
 * when there is no display, 0xFFFFFFFF when the query failed; never 0. */
uint32_t NativeGetActiveDisplayList(CGDirectDisplayID *ids);
size_t NativeDisplayPixelsWide(CGDirectDisplayID display);
size_t NativeDisplayPixelsHigh(CGDirectDisplayID display);
/* Origin in the global display space, truncated toward zero. */
int32_t NativeDisplayBoundsLeft(CGDirectDisplayID display);
int32_t NativeDisplayBoundsTop(CGDirectDisplayID display);
/* Degrees. */
double NativeDisplayRotation(CGDirectDisplayID display);

/* ---- Input ----------------------------------------------------------------
 * Points are global display coordinates. These keep no state and take no
 * lock: any thread, concurrently. */
void NativeMouseWheel(int32_t wheel, int32_t amount);
void NativeMouseMove(int32_t x, int32_t y, double penPressure, double penTiltX, double penTiltY, double penTwist);
void NativeMouseButton(int32_t x, int32_t y, int32_t button, bool down, int32_t clickState, double penPressure,
                       double penTiltX, double penTiltY, double penTwist);
void NativeKeyboardButton(uint32_t keyCode, bool down);

/* ---- Permissions --------------------------------------------------------- */
bool NativeHasScreenAccess(void);
bool NativeRequestScreenAccess(void);
bool NativeHasAccessibilityAccess(void);
bool NativeRequestAccessibilityAccess(void);

/* ---- Virtual displays ---------------------------------------------------- */
uint32_t NativeVirtualDisplayCreate(const char *name, uint32_t width, uint32_t height, uint32_t maxWidth,
                                    uint32_t maxHeight, float refreshRate, bool hiDPI, uint32_t ppi,
                                    uint32_t productID, uint32_t vendorID, uint32_t serialNum);
uint32_t NativeVirtualDisplayUpdate(uint32_t displayId, const char *name, uint32_t width, uint32_t height,
                                    float refreshRate, bool hiDPI);
uint32_t NativeVirtualDisplayRemove(uint32_t displayId);

/* ---- Application --------------------------------------------------------- */
bool NativeSetApplicationActivationPolicy(ApplicationActivationPolicy policy);
MessageBoxResult NativeDialogsMessageBox(const char *caption, const char *text, MessageBoxIcon icon,
                                         const char *defaultButtonTitle, const char *alternateButtonTitle,
                                         const char *otherButtonTitle);

#ifdef __cplusplus
}
#endif

#endif /* MACSHIM_H */
