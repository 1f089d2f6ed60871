#!/bin/bash
# CPU per frame of a raw 1920x1080 grab handed out through
# CaptureDisplayStreamGetFrame, against ffmpeg's x11grab capturing the same
# Xvfb (capture only: no cursor, raw video to /dev/null). Both figures count
# the client's CPU and the X server's, measured in the same run; the ratio is
# ours over ffmpeg's (goal: at most 1.3).
#   usage: bench/x11grab_compare/run.sh [build-dir] [frames]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/default}
frames=${2:-240}
grabber=$build/bench/x11grab_getframe
[ -x "$grabber" ] || { echo "build $grabber first (ninja -C $build x11grab_getframe)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb missing (package xvfb)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg missing (package ffmpeg)" >&2; exit 1; }

tmp=$(mktemp -d)
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -extension SECURITY -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$tmp/display")

ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# Runs a command, prints "cpu-seconds-of-client+server".
measure() {
  local s0 s1
  s0=$(ticks $xvfb)
  local t
  t=$( { /usr/bin/time -f '%U %S' "$@" >/dev/null 2>/dev/null; } 2>&1 | tail -n1)
  s1=$(ticks $xvfb)
  awk -v t="$t" -v s="$((s1 - s0))" -v hz="$hz" 'BEGIN { split(t, a, " "); printf "%.4f", a[1] + a[2] + s / hz }'
}

ours=$(measure "$grabber" "$frames")
# Paced at 60 Hz so that every frame is a grab of its own (at higher rates
# x11grab repeats frames instead of grabbing them); frames are discarded.
theirs=$(measure ffmpeg -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate 60 -video_size 1920x1080 \
  -i "$DISPLAY" -frames:v "$frames" -fps_mode passthrough -c:v rawvideo -f null -)
awk -v o="$ours" -v f="$theirs" -v n="$frames" 'BEGIN {
  printf "GetFrame raw 1920x1080: %.3f ms CPU/frame\n", 1000 * o / n
  printf "ffmpeg x11grab:         %.3f ms CPU/frame\n", 1000 * f / n
  printf "ratio: %.2f (goal <= 1.30)\n", o / f }'
