#!/bin/sh
# What the desktop probes of one collection cycle cost on X11 (front window
# and clipboard, asked over one XCB connection), and one capture and hash of
# the whole 2560x1600 screen in memory: builds the optimised benchmark,
# starts a private Xvfb display with an xterm in front and a text on the
# clipboard, and runs bench/desktop_bench.cpp against it. Everything started
# here is stopped however the script ends. Needs xvfb, xterm, xdotool, xclip
# and x11-utils (scripts/setup.sh installs them).
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target halvora_desktop_bench -- -j2

number=$((300 + $$ % 3000))
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
  number=$((number + 1))
done
DISPLAY=":$number"
export DISPLAY
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

Xvfb "$DISPLAY" -screen 0 2560x1600x24 -nolisten tcp -br >/dev/null 2>&1 &
pids="$!"
tries=0
until xdpyinfo >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then echo "Xvfb $DISPLAY did not start" >&2; exit 1; fi
  sleep 0.1
done
xterm -T "Benchmark window" -e sleep 600 >/dev/null 2>&1 &
pids="$pids $!"
tries=0
until window=$(xdotool search --onlyvisible --name '^Benchmark window$' 2>/dev/null); do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then echo "the xterm window never appeared" >&2; exit 1; fi
  sleep 0.1
done
# No window manager runs: announce the active window as one would.
xprop -root -f _NET_SUPPORTED 32a -set _NET_SUPPORTED _NET_ACTIVE_WINDOW
xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$window"
printf 'Harbour trip: Friday 10:00' | xclip -quiet -i -selection clipboard >/dev/null 2>&1 &
pids="$pids $!"
sleep 0.3

# Peak memory of this process (the capture is in shared memory it maps).
/usr/bin/time -f 'peak RSS of the benchmark process: %M KiB' ./build/release/bench/halvora_desktop_bench "$@"
