// NativeVD's process-wide state, visible to the tests through the static
// copy of the library (the shared library exports none of it).
#pragma once

#include <Foundation/Foundation.h>

#include <mutex>

// Serialises the three virtual-display exports and guards g_display_dict:
// the callers are request threads of a server. No other lock of the
// library is taken while it is held, nor it while another is held.
extern std::mutex g_display_lock;
// Display id in decimal ("%u") -> the CGVirtualDisplay that owns the
// display. Its entry is the library's only reference to a display object
// between calls. Made at load, never emptied or destroyed.
extern NSMutableDictionary *g_display_dict;
