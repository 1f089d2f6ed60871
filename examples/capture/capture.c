/*
 * capture: captures a display through libMacShim and writes playable H.264
 * (Annex-B, frames back to back) or PNG snapshots of raw frames.
 *
 * The library is loaded by name with dlopen and every export is bound with
 * dlsym, as the server binds it.
 */
#define _POSIX_C_SOURCE 200809L
#include "MacShim.h"

#include <dlfcn.h>
#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Signatures of the shim exports as this program calls them; dlsym matches names only, so each
   type has to agree with the library's own declaration. */
typedef uint32_t (*GetActiveDisplayListFn)(CGDirectDisplayID *);
typedef size_t (*DisplayPixelsFn)(CGDirectDisplayID);
typedef int32_t (*DisplayBoundsFn)(CGDirectDisplayID);
typedef CGDisplayStreamRef (*StreamCreateFn)(CGDirectDisplayID, int32_t, int32_t, int32_t, FrameType, FrameSubType,
                                             int32_t, int32_t, bool);
typedef void (*StreamDestroyFn)(int32_t);
typedef Byte *(*GetFrameFn)(int32_t, FrameType, int32_t *, int64_t *, int32_t *, int32_t *, bool *, bool);
typedef int (*UnlockFrameFn)(int32_t, Byte *);

/* One slot per bound export, plus the dlopen handle that main closes once the summary is printed. */
struct Shim {
  void *handle;
  GetActiveDisplayListFn getActiveDisplayList;
  DisplayPixelsFn pixelsWide, pixelsHigh;
  DisplayBoundsFn boundsLeft, boundsTop;
  StreamCreateFn create;
  StreamDestroyFn destroy;
  GetFrameFn getFrame;
  UnlockFrameFn unlock;
};

/* Filled by parseOptions. The output path stays NULL until all arguments are read, and only then
   gets a default that depends on raw, so --raw and --output may come in either order. */
struct Options {
  int frames;
  int rate;
  bool raw;
  int snapshotEvery;
  const char *output;
  int display;
  int bitrate;
  bool quiet;
};

static void usage(FILE *to) {
  fprintf(to,
          "usage: capture [options]\n"
          "  --frames N          capture ticks (default 250)\n"
          "  --rate R            ticks per second, 1..240 (default 50)\n"
          "  --display I         position in the display list (default 0)\n"
          "  --bitrate B         bit/s, 0 = default by pixel count (default 0)\n"
          "  --raw               raw BGRA frames written as PNG snapshots instead of H.264\n"
          "  --snapshot-every K  with --raw, write every K-th frame (default 50)\n"
          "  --output PATH       H.264 file (default capture.h264) or PNG folder (default capture-png)\n"
          "  --quiet             no per-tick lines\n");
}

/* Accepts only a whole decimal string with nothing after it and a value within [min, max].
   Resetting errno first keeps a stale ERANGE from failing a good number. On failure *out is left
   as it was. Example: "12x" stops strtol at 'x' and fails; "300" for --rate is outside 1..240 and
   fails. */
static bool parseInt(const char *text, int min, int max, int *out) {
  char *end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = (int)v;
  return true;
}

/* Walks argv once. A flag that takes a value consumes the next argument only when that value
   parses; otherwise it falls through to the error branch, which also catches unknown flags.
   Returns -1 after printing usage to stderr, while --help exits the process at once. */
static int parseOptions(int argc, char **argv, struct Options *o) {
  *o = (struct Options){250, 50, false, 50, NULL, 0, 0, false};
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    /* NULL for the last argument, so a trailing "--frames" reaches the error branch and gets the
       "(or missing value)" note. */
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      usage(stdout);
      exit(0);
    } else if (strcmp(a, "--raw") == 0) {
      o->raw = true;
    } else if (strcmp(a, "--quiet") == 0) {
      o->quiet = true;
    } else if (v && strcmp(a, "--frames") == 0 && parseInt(v, 1, 1000000, &o->frames)) {
      i++;
    } else if (v && strcmp(a, "--rate") == 0 && parseInt(v, 1, 240, &o->rate)) {
      i++;
    } else if (v && strcmp(a, "--display") == 0 && parseInt(v, 0, 29, &o->display)) {
      i++;
    } else if (v && strcmp(a, "--bitrate") == 0 && parseInt(v, 0, 1000000000, &o->bitrate)) {
      i++;
    } else if (v && strcmp(a, "--snapshot-every") == 0 && parseInt(v, 1, 1000000, &o->snapshotEvery)) {
      i++;
    } else if (v && strcmp(a, "--output") == 0 && v[0] != '\0') {
      o->output = v;
      i++;
    } else {
      fprintf(stderr, "capture: bad argument '%s'%s\n", a, v ? "" : " (or missing value)");
      usage(stderr);
      return -1;
    }
  }
  if (!o->output) o->output = o->raw ? "capture-png" : "capture.h264";
  return 0;
}

/* Through a data pointer, as POSIX allows, since ISO C has no cast from an
 * object pointer to a function pointer. */
static void bindExport(void *handle, const char *name, void *slot, bool *ok) {
  /* A missing export is reported, and binding goes on, so one run names every missing export. */
  void *f = dlsym(handle, name);
  if (!f) {
    fprintf(stderr, "capture: libMacShim has no export %s\n", name);
    *ok = false;
  }
  /* Stores the result even when it is NULL, so every slot is written whatever dlsym returns. */
  memcpy(slot, &f, sizeof f);
}

static bool loadShim(struct Shim *s) {
  /* RTLD_NOW resolves every symbol at load, so an incomplete library fails here rather than in the
     middle of a capture. */
  s->handle = dlopen("libMacShim.so", RTLD_NOW | RTLD_LOCAL);
  if (!s->handle) {
    fprintf(stderr, "capture: cannot load libMacShim.so: %s\n", dlerror());
    return false;
  }
  /* Starts true and bindExport only clears it: a single missing export makes loadShim fail. */
  bool ok = true;
  bindExport(s->handle, "NativeGetActiveDisplayList", &s->getActiveDisplayList, &ok);
  bindExport(s->handle, "NativeDisplayPixelsWide", &s->pixelsWide, &ok);
  bindExport(s->handle, "NativeDisplayPixelsHigh", &s->pixelsHigh, &ok);
  bindExport(s->handle, "NativeDisplayBoundsLeft", &s->boundsLeft, &ok);
  bindExport(s->handle, "NativeDisplayBoundsTop", &s->boundsTop, &ok);
  bindExport(s->handle, "CaptureDisplayStreamCreate", &s->create, &ok);
  bindExport(s->handle, "CaptureDisplayStreamDestroy", &s->destroy, &ok);
  bindExport(s->handle, "CaptureDisplayStreamGetFrame", &s->getFrame, &ok);
  bindExport(s->handle, "CaptureDisplayStreamUnlockFrame", &s->unlock, &ok);
  return ok;
}

static int64_t nowNs(int clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  /* Seconds scaled to nanoseconds in 64 bits, which holds realtime values too. */
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Key frames are the access units that hold an IDR slice (NAL type 5). */
static bool hasIdr(const Byte *p, int32_t n) {
  /* Stopping at i + 4 < n keeps p[i + 3] inside the buffer. A 3-byte 00 00 01 also matches the
     tail of a 4-byte start code. In 00 00 00 01 65 88 the match is at i = 1, and 0x65 & 0x1F is 5. */
  for (int32_t i = 0; i + 4 < n; i++) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

/* Rows are read width * 4 bytes apart, so the frame must be BGRA with no padding at the end of a
   row. */
static bool writePng(const char *path, const Byte *bgra, int width, int height) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  /* libpng longjmps back here on any later error, and this same cleanup then frees both structs
     and closes the file. */
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  /* Swaps the first and third byte of each pixel as it is written, so BGRA memory ends up as RGBA
     in the file. */
  png_set_bgr(png);
  for (int y = 0; y < height; y++) png_write_row(png, (png_const_bytep)(bgra + (size_t)y * (size_t)width * 4));
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  /* fclose flushes the buffered tail, so its result also catches a late write error. */
  return fclose(f) == 0;
}

/* The deadline is absolute on the monotonic clock, so sleeping never adds drift. clock_nanosleep
   returns the error number itself rather than setting errno, which is why its result is compared
   with EINTR. */
static void sleepUntil(int64_t deadlineNs) {
  struct timespec ts = {(time_t)(deadlineNs / 1000000000), (long)(deadlineNs % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
  }
}

int main(int argc, char **argv) {
  struct Options o;
  if (parseOptions(argc, argv, &o) != 0) return 2;

  struct Shim shim;
  if (!loadShim(&shim)) return 1;

  CGDirectDisplayID ids[30];
  uint32_t count = shim.getActiveDisplayList(ids);
  if (count == 0xFFFFFFFFu || count == 0xFFFFFFFEu) {
    fprintf(stderr, "capture: %s\n", count == 0xFFFFFFFFu ? "the display query failed" : "no active display");
    return 1;
  }
  for (uint32_t i = 0; i < count; i++) {
    printf("display %u: id %u, %zu x %zu at (%d, %d)\n", i, ids[i], shim.pixelsWide(ids[i]), shim.pixelsHigh(ids[i]),
           shim.boundsLeft(ids[i]), shim.boundsTop(ids[i]));
  }
  /* The unsigned comparison is sound because parsing keeps display at 0 or above. */
  if ((uint32_t)o.display >= count) {
    fprintf(stderr, "capture: there is no display %d\n", o.display);
    return 2;
  }

  CGDirectDisplayID display = ids[o.display];
  int width = (int)shim.pixelsWide(display), height = (int)shim.pixelsHigh(display);
  FrameType type = o.raw ? kFrameTypeRaw : kFrameTypeEncoded;
  /* Every later call addresses this stream as 0. The bitrate is passed through as given, 0
     included. */
  if (!shim.create(display, 0, width, height, type, kFrameSubTypeH264, o.rate, o.bitrate, true)) {
    fprintf(stderr, "capture: cannot create a stream for display %u\n", display);
    return 1;
  }

  FILE *out = NULL;
  if (o.raw) {
    /* An existing folder is reused; a snapshot whose name already exists there is overwritten. */
    if (mkdir(o.output, 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "capture: cannot create %s: %s\n", o.output, strerror(errno));
      shim.destroy(0);
      return 1;
    }
  } else if (!(out = fopen(o.output, "wb"))) {
    fprintf(stderr, "capture: cannot write %s: %s\n", o.output, strerror(errno));
    shim.destroy(0);
    return 1;
  }

  /* The progress line only makes sense on a terminal. */
  const bool progress = isatty(STDERR_FILENO) == 1;
  /* Passed to every getFrame call, and cleared for good once a call reports inputProcessed. */
  bool wantKey = true;
  long long totalBytes = 0;
  int keyFrames = 0, emptyTicks = 0, snapshots = 0;
  double latencySumMs = 0;
  int latencyCount = 0;
  int failures = 0;
  /* Truncated to whole nanoseconds. At rate 240 the period is 4,166,666 ns instead of
     4,166,666.67, so the schedule runs about 0.67 ns fast per tick. */
  const int64_t period = 1000000000LL / o.rate;
  /* Deadlines advance by the period from the start time. After a slow tick the next deadline may
     already have passed, and the loop then catches up without sleeping. */
  int64_t next = nowNs(CLOCK_MONOTONIC);
  const int64_t started = next;

  for (int tick = 0; tick < o.frames; tick++) {
    int32_t length = 0, mouseX = 0, mouseY = 0;
    int64_t pts = 0;
    bool inputProcessed = false;
    int64_t before = nowNs(CLOCK_MONOTONIC);
    Byte *frame = shim.getFrame(0, type, &length, &pts, &mouseX, &mouseY, &inputProcessed, wantKey);
    int64_t after = nowNs(CLOCK_MONOTONIC);
    bool key = false;
    double latencyMs = -1;
    if (frame && length > 0) {
      totalBytes += length;
      if (o.raw) {
        /* Tick 0 is always a candidate. With the default of 50, ticks 0, 50, 100 and so on are
           written; an empty candidate tick is not made up later. */
        if (tick % o.snapshotEvery == 0) {
          char path[4096];
          snprintf(path, sizeof path, "%s/frame-%05d.png", o.output, tick);
          if (writePng(path, frame, width, height))
            snapshots++;
          else
            failures++;
        }
      } else {
        key = hasIdr(frame, length);
        keyFrames += key;
        /* pts is treated as 100-ns units on the realtime clock: multiplied by 100 it becomes
           nanoseconds. A frame stamped 12.5 ms before this point shows 12.50. */
        latencyMs = (double)(nowNs(CLOCK_REALTIME) - pts * 100) / 1e6;
        latencySumMs += latencyMs;
        latencyCount++;
        if (fwrite(frame, 1, (size_t)length, out) != (size_t)length) failures++;
      }
    } else {
      emptyTicks++;
    }
    /* Called on every tick, empty ones included, before the next getFrame. */
    shim.unlock(0, frame);
    if (inputProcessed) wantKey = false;

    if (!o.quiet) {
      if (o.raw)
        printf("tick %4d: %8d bytes, call %.2f ms\n", tick, length, (double)(after - before) / 1e6);
      else
        printf("tick %4d: %8d bytes%s, call %.2f ms, latency %s%.2f ms\n", tick, length, key ? " key" : "    ",
               (double)(after - before) / 1e6, latencyMs < 0 ? "-" : "", latencyMs < 0 ? 0.0 : latencyMs);
    }
    /* The carriage return rewrites the same terminal line each tick. */
    if (progress) fprintf(stderr, "\rcapture: %d/%d ticks", tick + 1, o.frames);
    next += period;
    sleepUntil(next);
  }
  if (progress) fprintf(stderr, "\n");
  shim.destroy(0);
  /* Counted as a failure because buffered bytes that fail to flush at close are lost. */
  if (out && fclose(out) != 0) failures++;

  /* Includes the sleep after the last tick. For example, 5,000,000 bytes in 5 s reports 8000
     kbit/s. */
  double seconds = (double)(nowNs(CLOCK_MONOTONIC) - started) / 1e9;
  if (o.raw)
    printf("summary: %d ticks in %.2f s, %d empty, %d PNG snapshots in %s%s\n", o.frames, seconds, emptyTicks,
           snapshots, o.output, failures ? ", WRITE ERRORS" : "");
  else
    printf(
        "summary: %d ticks in %.2f s, %lld bytes (%.0f kbit/s), %d key frames, %d empty, mean latency %.2f ms, "
        "written to %s%s\n",
        o.frames, seconds, totalBytes, seconds > 0 ? (double)totalBytes * 8 / seconds / 1000 : 0.0, keyFrames,
        emptyTicks, latencyCount ? latencySumMs / latencyCount : 0.0, o.output, failures ? ", WRITE ERRORS" : "");
  dlclose(shim.handle);
  /* Exit status 1 for write errors or setup failures, 2 for bad arguments or a display index that
     does not exist. */
  return failures ? 1 : 0;
}
