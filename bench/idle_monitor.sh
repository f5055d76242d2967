#!/bin/sh
# What an idle `halvora monitor` costs: builds the optimised program, starts
# the monitor with empty home, state and wiki folders (nothing to integrate,
# the model endpoint pointed at a closed local port so nothing leaves the
# machine), lets it settle, then samples its CPU time (its own and that of
# the children it ran and reaped) and resident memory over a window (60 s
# unless an argument gives another number of seconds). The monitor is
# stopped with SIGTERM and the temporary folders are removed however the
# script ends.
#
# With --with-sources the sources have something to look at, none of it new:
# a stand-in `gws` on PATH that answers every call with an empty JSON
# object (counting its calls), and Messages, WhatsApp and Chrome history
# databases, all older than the collectors look back, at their usual places
# under the temporary home (bench/make_source_fixtures.sh; needs sqlite3).
#
# With --display the monitor runs three times, each sampled the same way:
# without a display; on a private 2560x1600 Xvfb display with an xterm in
# front and nothing changing; and on that display with a window whose title
# and content change every 2 s. There is no window manager: the script
# announces the active window on the root as one would. Needs xvfb, xterm,
# xdotool and x11-utils (scripts/setup.sh).
set -eu

duration=60
with_sources=false
with_display=false
for arg in "$@"; do
  case $arg in
    --with-sources) with_sources=true ;;
    --display) with_display=true ;;
    '' | *[!0-9]* | 0)
      echo "usage: $0 [seconds to sample, a whole number above 0] [--with-sources] [--display]" >&2
      exit 2
      ;;
    *) duration=$arg ;;
  esac
done
startup=5

cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target halvora halvora_clipboard_owner -- -j2
program=./build/release/halvora
clipboard_owner=./build/release/tests/halvora_clipboard_owner

tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvora-idle.XXXXXX")
pid=
x_pids=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  for x in $x_pids; do kill "$x" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mkdir "$tmp/home" "$tmp/state" "$tmp/wiki" "$tmp/bin"
search_path=/usr/bin:/bin
cpu_aim=0.5
if $with_sources; then
  cpu_aim=1.0
  "$(dirname "$0")/make_source_fixtures.sh" "$tmp/home"
  printf '#!/bin/sh\necho x >>"%s/gws.calls"\necho "{}"\n' "$tmp" >"$tmp/bin/gws"
  chmod +x "$tmp/bin/gws"
  search_path=$tmp/bin:$search_path
fi
# One run of the monitor on display $2 (empty: none), labelled $1.
measure() {
label=$1
rm -rf "$tmp/state" "$tmp/wiki"
mkdir "$tmp/state" "$tmp/wiki"
HOME=$tmp/home HALVORA_HOME=$tmp/state HALVORA_WIKI=$tmp/wiki \
  GEMINI_API_KEY=dummy-key-for-idle-benchmark HALVORA_GEMINI_BASE_URL=http://127.0.0.1:9 \
  PATH=$search_path DISPLAY=$2 WAYLAND_DISPLAY= \
  "$program" monitor >"$tmp/monitor.out" 2>&1 &
pid=$!

on_linux() { [ -r "/proc/$pid/stat" ]; }

# CPU seconds (user + system) the monitor and its reaped children have
# used so far.
cpu_seconds() {
  if on_linux; then
    # The command name in field 2 may hold spaces or ")", so count fields
    # after its closing parenthesis: utime, stime, cutime and cstime are the
    # 12th to 15th.
    sed 's/.*) //' "/proc/$pid/stat" |
      awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($12 + $13 + $14 + $15) / hz }'
  else
    # [[dd-]hh:]mm:ss[.ss]
    ps -o time= -p "$pid" | awk '{
      t = $1; days = 0
      if (index(t, "-")) { split(t, d, "-"); days = d[1]; t = d[2] }
      n = split(t, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
      printf "%.2f\n", days * 86400 + s
    }'
  fi
}

# Resident set size in kB.
rss_kb() {
  if on_linux; then
    awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"
  else
    ps -o rss= -p "$pid" | awk '{ print $1 }'
  fi
}

# Wall-clock seconds, to a hundredth where the system tells them.
now() {
  if [ -r /proc/uptime ]; then awk '{ print $1 }' /proc/uptime; else date +%s; fi
}

alive() {
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the monitor is no longer running; its output:" >&2
    cat "$tmp/monitor.out" >&2
    exit 1
  fi
}

echo "monitor started (pid $pid); waiting ${startup} s for start-up"
sleep "$startup"
alive

echo "sampling for ${duration} s"
cpu_start=$(cpu_seconds)
time_start=$(now)
peak_kb=$(rss_kb)
elapsed=0
while [ "$elapsed" -lt "$duration" ]; do
  sleep 1
  elapsed=$((elapsed + 1))
  alive
  kb=$(rss_kb)
  if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
done
cpu_end=$(cpu_seconds)
time_end=$(now)
rss_end_kb=$(rss_kb)
if on_linux; then
  # The kernel's own high-water mark also sees peaks between samples.
  peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
fi

kill -TERM "$pid"
# A monitor that ignores SIGTERM is killed after 15 s rather than waited on
# for ever.
(sleep 15 && kill -KILL "$pid") </dev/null >/dev/null 2>&1 &
watchdog=$!
status=0
wait "$pid" || status=$?
pid=
kill "$watchdog" 2>/dev/null || true

awk -v c0="$cpu_start" -v c1="$cpu_end" -v t0="$time_start" -v t1="$time_end" \
  -v rss="$rss_end_kb" -v peak="$peak_kb" -v startup="$startup" -v aim="$cpu_aim" -v label="$label" '
  function verdict(ok) { return ok ? "ok" : "ABOVE AIM" }
  BEGIN {
    window = t1 - t0; cpu = c1 - c0; pct = 100 * cpu / window
    printf "idle monitor, %s, %.1f s window after %d s start-up\n", label, window, startup
    printf "  CPU time used:  %8.2f s (children included)\n", cpu
    printf "  CPU load:       %8.3f %% of one core   (aim: under %.1f %%)  %s\n", pct, aim, verdict(pct < aim)
    printf "  RSS:            %8.1f MB\n", rss / 1024
    printf "  peak RSS:       %8.1f MB              (aim: under 40 MB)   %s\n", peak / 1024, verdict(peak / 1024 < 40)
  }'
echo "monitor stopped with SIGTERM, exit status $status"
}

# A private display: the root announced as a window manager would, one
# xterm in front.
start_display() {
  number=$((300 + $$ % 3000))
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
  done
  display=":$number"
  Xvfb "$display" -screen 0 2560x1600x24 -nolisten tcp -br >/dev/null 2>&1 &
  x_pids="$x_pids $!"
  tries=0
  until DISPLAY=$display xdpyinfo >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "Xvfb $display did not start" >&2; exit 1; fi
    sleep 0.1
  done
  DISPLAY=$display xprop -root -f _NET_SUPPORTED 32a -set _NET_SUPPORTED _NET_ACTIVE_WINDOW
  open_window "Terminal" sleep 100000
  DISPLAY=$display xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$window"
}

# An xterm titled $1 running the rest; $window is its id once mapped.
open_window() {
  title=$1
  shift
  DISPLAY=$display xterm -T "$title" -geometry 120x40+200+100 -e "$@" >/dev/null 2>&1 &
  x_pids="$x_pids $!"
  tries=0
  until window=$(DISPLAY=$display xdotool search --onlyvisible --name "^$title" 2>/dev/null); do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "the xterm '$title' never appeared" >&2; exit 1; fi
    sleep 0.1
  done
}

measure "no display" ""
if $with_display; then
  start_display
  measure "static 2560x1600 display" "$display"
  # Title and content change every 2 s; the window is the active one.
  open_window "Changing" sh -c 'i=0; while :; do i=$((i + 1)); printf "\033]0;Changing %s\007" "$i"; date; ls -l /; sleep 2; done'
  DISPLAY=$display xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$window"
  # A clipboard owner that notes each time the monitor asks for the text.
  DISPLAY=$display "$clipboard_owner" --log="$tmp/clipboard.polls" "Harbour trip: Friday 10:00" \
    >/dev/null 2>&1 &
  x_pids="$x_pids $!"
  measure "changing 2560x1600 display" "$display"
  # The model endpoint refuses every connection, so each kept screenshot's
  # description fails after its retries; the clipboard must be polled on.
  awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 }
    END { printf "  clipboard polls: %d, longest gap between two: %.2f s (aim: under 4 s)\n", NR, gap }' \
    "$tmp/clipboard.polls"
fi
if [ -f "$tmp/gws.calls" ]; then
  echo "gws children over the whole run: $(wc -l <"$tmp/gws.calls")"
fi
