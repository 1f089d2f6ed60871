#!/bin/bash
# Raw X11 capture through CaptureDisplayStreamGetFrame against ffmpeg's
# x11grab, like with like: one Xvfb (1920x1080x24), the same painting client
# (x11grab_getframe paint), both readers paced at the same rate, the
# capturing process's CPU and the X server's counted apart, each figure
# taken in steady state (start-up left out). Two variants: the whole screen
# changing every frame, and one 64 x 64 square moving.
#   usage: bench/x11grab_compare/run.sh [build-dir]
#   X11GRAB_FPS (50), X11GRAB_SECONDS (6 per reading), X11GRAB_ROUNDS (2)
#   X11GRAB_BEFORE=<other build dir>: also measures that build's reader in
#   the same run (a before/after comparison).
# Prints detail lines, then one line per goal:
#   GOAL <name> | <ratio> | <target> | pass|miss
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/default}
fps=${X11GRAB_FPS:-50}
seconds=${X11GRAB_SECONDS:-6}
rounds=${X11GRAB_ROUNDS:-2}
warm=1.5
client=$build/bench/x11grab_getframe
before=${X11GRAB_BEFORE:+$X11GRAB_BEFORE/bench/x11grab_getframe}
[ -x "$client" ] || { echo "build $client first (cmake --build $build --target x11grab_getframe)" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no reader at $before" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb missing (package xvfb)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg missing (package ffmpeg)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -extension SECURITY -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
pids+=("$xvfb")
exec 3>&-
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$tmp/display")

hz=$(getconf CLK_TCK)
# CPU seconds of a process so far, its finished threads included.
cpu() { awk -v hz="$hz" '{ sub(/^.*\) /, ""); printf "%.4f", ($12 + $13) / hz }' "/proc/$1/stat"; }

# Runs a reader in the background and prints "client-s server-s" of CPU
# spent during the measuring window.
measure() {
  "$@" >/dev/null 2>"$tmp/reader.err" &
  local p=$!
  pids+=("$p")
  sleep "$warm"
  kill -0 "$p" 2>/dev/null || { echo "reader failed: $* ($(head -c 300 "$tmp/reader.err"))" >&2; exit 1; }
  local c0 s0 c1 s1
  c0=$(cpu "$p"); s0=$(cpu "$xvfb")
  sleep "$seconds"
  c1=$(cpu "$p"); s1=$(cpu "$xvfb")
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  awk -v a="$c0" -v b="$c1" -v c="$s0" -v d="$s1" 'BEGIN { printf "%.4f %.4f", b - a, d - c }'
}

ffmpeg_reader=(ffmpeg -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate "$fps" -video_size 1920x1080
  -i "$DISPLAY" -c:v rawvideo -f null -)

declare -A sum
for variant in full small; do
  "$client" paint "$variant" "$fps" &
  painter=$!
  pids+=("$painter")
  for round in $(seq "$rounds"); do
    readers=(ours ffmpeg)
    [ -n "$before" ] && readers+=(before)
    for who in "${readers[@]}"; do
      case $who in
        ours) r=$(measure "$client" read "$fps") ;;
        before) r=$(measure "$before" read "$fps") ;;
        ffmpeg) r=$(measure "${ffmpeg_reader[@]}") ;;
      esac
      read -r c s <<<"$r"
      sum[$variant,$who,c]=$(awk -v x="${sum[$variant,$who,c]:-0}" -v y="$c" 'BEGIN { print x + y }')
      sum[$variant,$who,s]=$(awk -v x="${sum[$variant,$who,s]:-0}" -v y="$s" 'BEGIN { print x + y }')
    done
  done
  kill "$painter" 2>/dev/null || true
  wait "$painter" 2>/dev/null || true
done

frames=$(awk -v f="$fps" -v s="$seconds" -v r="$rounds" 'BEGIN { print f * s * r }')
echo "x11grab_compare: 1920x1080x24 Xvfb, $fps fps, $rounds x ${seconds} s per reader, CPU per frame (ms)"
for variant in full small; do
  label=$([ "$variant" = full ] && echo "whole screen changing" || echo "64x64 area changing")
  for who in ours before ffmpeg; do
    [ -n "${sum[$variant,$who,c]:-}" ] || continue
    name=$(case $who in ours) echo "GetFrame (this build)";; before) echo "GetFrame (X11GRAB_BEFORE)";; *) echo "ffmpeg x11grab";; esac)
    awk -v c="${sum[$variant,$who,c]}" -v s="${sum[$variant,$who,s]}" -v n="$frames" -v l="$label" -v w="$name" \
      'BEGIN { printf "  %-22s %-26s capturing process %.3f   X server %.3f\n", l, w, 1000 * c / n, 1000 * s / n }'
  done
done
goal() {  # variant target name
  awk -v o="${sum[$1,ours,c]}" -v f="${sum[$1,ffmpeg,c]}" -v t="$2" -v name="$3" 'BEGIN {
    r = f > 0 ? o / f : 1e9
    printf "GOAL %s | %.2f | %.1f | %s\n", name, r, t, r <= t ? "pass" : "miss" }'
}
goal full 1.0 "x11 raw capture CPU per frame, whole screen changing, x ffmpeg x11grab"
goal small 0.5 "x11 raw capture CPU per frame, small area changing, x ffmpeg x11grab"
