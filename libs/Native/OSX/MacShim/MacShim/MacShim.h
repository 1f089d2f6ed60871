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
 * runs or while its buffer is held. A handle that names no record is
 * refused. Any thread may call these; calls for one stream may overlap
 * (GetFrame from a capture timer and from a screenshot request, say), but
 * Create and Destroy must not overlap each other or any other capture call.
 * Failures are printed to standard output.
 */

/* Makes a stopped display stream of `display` at the output size (frames of
 * outputWidth x outputHeight BGRA pixels), and for frameType
 * kFrameTypeEncoded (3) its encoder session; any other frameType is raw.
 * The new stream's handle is the number of streams before the call.
 * Returns the stream (owned by the library, never released by the caller)
 * or NULL: when a size is not positive or outputWidth * 4 * outputHeight
 * does not fit in int32 (refused before anything is made, nothing printed),
 * when the platform makes no stream (unknown display, a side above 16384:
 * nothing printed), or when a later step (encoder settings refused, such as
 * HEVC or an out-of-range rate) fails (printed; everything made is
 * released and no handle is taken). */
CGDisplayStreamRef CaptureDisplayStreamCreate(CGDirectDisplayID display, int32_t displayId, int32_t outputWidth,
                                              int32_t outputHeight, FrameType frameType, FrameSubType videoSubType,
                                              int32_t fps, int32_t bitrate, bool showCursor);

/* Tears the stream down with everything it holds; the streams above it move
 * down one handle. Before any stream, or for a handle that names no stream:
 * no effect, nothing printed. */
void CaptureDisplayStreamDestroy(int32_t displayId);

/* One capture tick. Starts a stopped stream and waits (at most 1 s) for its
 * first frame; a stream not read for more than 10 s stops itself. A read
 * that arrives while another read of the same stream waits for its first
 * frame waits for that read first; should it then have to start the stream
 * itself (after a cursor change, say), it waits up to 1 s more: 2 s in all.
 * Raw (any frameType but 3): returns a copy of the latest image, `length` =
 * outputWidth * 4 * outputHeight packed BGRA bytes, `presentationTime` 0.
 * Encoded (3): submits the latest image (a key frame when `force`, which
 * also drops output still pending) and returns the H.264 Annex-B output
 * pending by then, as a rule that of the previous tick, with its
 * `presentationTime` in 100-ns units since 1970; NULL with `length` 0 when
 * none is pending yet.
 * `inputProcessed` (one byte) is true when this call took a frame in (a raw
 * copy, or a submission with the key-frame option as asked); only the
 * lowest byte of `force` is read. `mouseX`/`mouseY` get 0 once a stream is
 * found. NULL out-pointers are allowed; an encoded read with a NULL
 * `length` still submits its frame but takes no output, which stays pending
 * for the next read. After output was lost (to a failure or a full buffer)
 * the next frame submitted is a key frame. Returns NULL (with `length` and
 * `presentationTime` 0) on failure, before any stream (printed), for a
 * handle that names no stream or a stream with no frame yet (not printed).
 * The returned buffer is locked by the calling thread and valid until
 * CaptureDisplayStreamUnlockFrame with the same pointer, on the same thread;
 * meanwhile another read of the same kind on that stream waits. It is the
 * stream's own and only to be read: a raw read updates only what changed
 * since the previous read. */
Byte *CaptureDisplayStreamGetFrame(int32_t displayId, FrameType frameType, int32_t *length, int64_t *presentationTime,
                                   int32_t *mouseX, int32_t *mouseY, bool *inputProcessed, bool force);

/* Releases a buffer from CaptureDisplayStreamGetFrame; call it from the
 * thread that got the buffer. -1 when no stream was ever created (printed),
 * the handle is refused, or the unlock fails (printed: a thread that does
 * not hold the buffer, a second unlock, or the encoded buffer of a raw
 * stream); -2 for NULL (not printed); 0 otherwise (also for a pointer that
 * is neither of the stream's buffers, which releases nothing). */
int CaptureDisplayStreamUnlockFrame(int32_t displayId, Byte *buffer);

/* Changes the bit rate (0 = default by pixel count; applied live to an
 * encoded stream's session, only recorded for a raw stream) and then the
 * cursor visibility (the display stream is stopped and made anew; the next
 * GetFrame starts it). A requested value is recorded even when applying it
 * fails. Overlapping calls for one stream run one after the other, so the
 * stream ends with the settings of the call that returned last. After a
 * successful cursor change the stream reference that
 * CaptureDisplayStreamCreate returned has been released and must not be
 * used. Results: 0 done or nothing to do; 1 no stream was ever created;
 * 2 the session refused the bit rate (the cursor is not looked at); 3 and 4
 * a lock of the stream could not be taken or released; 5 the stream has no
 * display stream (after a 20); 10 the running display stream could not be
 * stopped (it keeps running); 20 the new display stream could not be made;
 * -1 the handle names no stream (not printed). All but 0, 20 and -1 are
 * printed. */
int CaptureDisplayStreamSetParameters(int32_t displayId, int32_t bitrate, bool showCursor);

/* ---- Displays ------------------------------------------------------------ */

/* Registers `cb` for display reconfiguration notices, called on a thread of
 * the system's choosing; its `userInfo` is always NULL. -1 for a NULL
 * function (the platform is not asked), else the platform's status
 * unchanged (0 on success). */
int32_t CaptureDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack cb);

/* The active displays, main first, in the platform's order. Writes at most
 * 30 ids to the front of `ids` (room for 30, owned by the caller; never
 * cleared or read). Returns the count, 1 to 30, on success; 0xFFFFFFFE when
 * the query succeeded with no display; 0xFFFFFFFF when it failed (whatever
 * count the platform reported) or `ids` is NULL. Never 0. The array's
 * contents after a sentinel are unspecified. Any thread. */
uint32_t NativeGetActiveDisplayList(CGDirectDisplayID *ids);
/* The display's size in pixels as the platform reports it; `display` is not
 * checked (an id naming no display gives the platform's answer, 0 here). */
size_t NativeDisplayPixelsWide(CGDirectDisplayID display);
size_t NativeDisplayPixelsHigh(CGDirectDisplayID display);
/* The origin of the display's bounds in the global display space (main
 * display's top-left corner at 0,0, y down; displays left of or above it are
 * negative), truncated toward zero: -1919.7 gives -1919. Values beyond int32
 * saturate and NaN gives 0. An unknown id gives the platform's answer. */
int32_t NativeDisplayBoundsLeft(CGDirectDisplayID display);
int32_t NativeDisplayBoundsTop(CGDirectDisplayID display);
/* The display's rotation in degrees as the platform reports it, fractions
 * included (0.0 unrotated). */
double NativeDisplayRotation(CGDirectDisplayID display);

/* ---- Input ----------------------------------------------------------------
 * Each call posts one event at the HID tap from a source of its own and
 * releases both before it returns; none reports a result. When the platform
 * cannot make the source or the event, nothing is posted. Points are global
 * display coordinates, passed as they are (negative included); pen values
 * are written unclamped. These keep no state and take no lock: any thread,
 * concurrently; one thread's events are posted in its call order. */

/* A pixel-unit scroll: `wheel` 0 scrolls the vertical axis, 1 the horizontal
 * one, by `amount`; any other `wheel` posts a scroll of 0 on both. */
void NativeMouseWheel(int32_t wheel, int32_t amount);
/* A mouse-moved event (never a drag) carrying the four pen values. */
void NativeMouseMove(int32_t x, int32_t y, double penPressure, double penTiltX, double penTiltY, double penTwist);
/* A press (`down`) or release of `button` 0 left, 1 right, 2 middle; any
 * other button posts a null event. A non-zero `clickState` replaces the
 * click count the event is created with; the four pen values are written. */
void NativeMouseButton(int32_t x, int32_t y, int32_t button, bool down, int32_t clickState, double penPressure,
                       double penTiltX, double penTiltY, double penTwist);
/* A key-down or key-up event for the macOS virtual key code in the low 16
 * bits of `keyCode`, with the flags its creation gives less the secondary-fn
 * bit (which the platform sets for arrow, function and navigation keys). */
void NativeKeyboardButton(uint32_t keyCode, bool down);

/* ---- Permissions -----------------------------------------------------------
 * No state and no lock: any thread, concurrently. The requests never grant
 * anything, they open the privacy pane where the user decides, each time
 * they are called. */

/* macOS 10.15 and later: the screen-capture preflight (true when the process
 * may capture). Older systems: true, without asking. */
bool NativeHasScreenAccess(void);
/* macOS 10.15 and later: opens the Screen Recording pane; older systems: does
 * nothing. Always true, whether or not the pane opened. */
bool NativeRequestScreenAccess(void);
/* True when the process is a trusted accessibility client; every version. */
bool NativeHasAccessibilityAccess(void);
/* Opens the Accessibility pane on every version. Always true. */
bool NativeRequestAccessibilityAccess(void);

/* ---- Virtual displays -------------------------------------------------------
 * Displays that exist only in software, listed and capturable like the
 * others. On X11 they are real screen area that X clients can draw on. The three calls are serialised by one lock of
 * the library, so they may come from any threads. `name` is caller-owned UTF-8, read only during the call. */

/* A display with one mode of width x height at refreshRate (widened exactly
 * to double), HiDPI when asked; at most maxWidth x maxHeight pixels; a
 * physical size of width * 25.4 / ppi by height * 25.4 / ppi millimetres.
 * Returns its id, or 0 when no display was made: the platform refused the
 * settings, or `name` is NULL or not UTF-8, or ppi is 0. After 0 nothing of
 * the call remains. */
uint32_t NativeVirtualDisplayCreate(const char *name, uint32_t width, uint32_t height, uint32_t maxWidth,
                                    uint32_t maxHeight, float refreshRate, bool hiDPI, uint32_t ppi, uint32_t productID,
                                    uint32_t vendorID, uint32_t serialNum);
/* Switches a display made by NativeVirtualDisplayCreate to one new mode.
 * `name` is not read (the display keeps its first name; NULL is fine).
 * 0 the mode is in force; 1 no such display (also for 0); 2 the platform
 * refused the mode, and the display stays as it was. */
uint32_t NativeVirtualDisplayUpdate(uint32_t displayId, const char *name, uint32_t width, uint32_t height,
                                    float refreshRate, bool hiDPI);
/* Takes the display away. 0 removed; 1 no such display (also for 0). */
uint32_t NativeVirtualDisplayRemove(uint32_t displayId);

/* ---- Application ----------------------------------------------------------- */

/* Sets the running application's activation policy: Regular, Accessory,
 * Prohibited; any other value means Regular. True when the application
 * accepted it; false when it refused or no application object exists.
 * Call it from the UI thread. */
bool NativeSetApplicationActivationPolicy(ApplicationActivationPolicy policy);
/* A modal alert with the caption as header, the text as message and up to
 * three buttons (a NULL default title gives "OK", a NULL alternate or other
 * title no such button; "" is an untitled button). The icon
 * picks the alert level: Information note, Warning caution, Error stop,
 * None, Question and any other value plain. Any thread, also several at
 * once (no lock is taken); it blocks the calling thread until the user
 * answers, however long that takes, so call it from a thread that may wait
 * that long (not one that must keep a user interface drawing). Returns the
 * button that ended it (Default, Alternate, Other) or Cancel; an alert that
 * cannot be shown, a NULL caption or text, or a string that is not UTF-8
 * gives Cancel, never Default. The strings are caller-owned and read only
 * during the call. */
MessageBoxResult NativeDialogsMessageBox(const char *caption, const char *text, MessageBoxIcon icon,
                                         const char *defaultButtonTitle, const char *alternateButtonTitle,
                                         const char *otherButtonTitle);

#ifdef __cplusplus
}
#endif

#endif /* MACSHIM_H */
