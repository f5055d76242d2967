#!/bin/sh
# How the single-instance rule holds up when several monitors start at the
# same moment: builds the optimised program, then N times (10 unless the
# first argument gives another number) starts three `halvora monitor` at
# once in fresh temporary roots, waits for them to settle and reports how
# many survived and whether the pid file names the survivor. Every run
# should leave exactly one. The model endpoint points at a closed local
# port, so nothing leaves the machine. Monitors and folders are cleaned up
# however the script ends.
set -eu

runs=${1:-10}
case $runs in
  '' | *[!0-9]* | 0)
    echo "usage: $0 [runs, a whole number above 0]" >&2
    exit 2
    ;;
esac
starts=3
# How long a run may take to settle down to one monitor.
settle_limit=30

cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target halvora -- -j2
program=$(pwd)/build/release/halvora

tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvora-starts.XXXXXX")
pids=
cleanup() {
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

alive() {
  count=0
  for pid in $pids; do
    if kill -0 "$pid" 2>/dev/null; then count=$((count + 1)); fi
  done
  echo "$count"
}

# Reaps the monitors that have ended, so `kill -0` stops seeing them.
reap_ended() {
  for pid in $pids; do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
}

good=0
run=1
while [ "$run" -le "$runs" ]; do
  root=$tmp/run$run
  mkdir -p "$root/home" "$root/state" "$root/wiki"
  pids=
  i=0
  while [ "$i" -lt "$starts" ]; do
    HOME=$root/home HALVORA_HOME=$root/state HALVORA_WIKI=$root/wiki \
      GEMINI_API_KEY=dummy-key-for-start-benchmark HALVORA_GEMINI_BASE_URL=http://127.0.0.1:9 \
      "$program" monitor >>"$root/monitors.out" 2>&1 &
    pids="$pids $!"
    i=$((i + 1))
  done

  waited=0
  while :; do
    sleep 1
    waited=$((waited + 1))
    reap_ended
    if [ "$(alive)" -le 1 ] || [ "$waited" -ge "$settle_limit" ]; then break; fi
  done
  survivors=$(alive)
  named=$(cat "$root/state/monitor.pid" 2>/dev/null || echo none)
  verdict="pid file names pid $named, which is not running"
  for pid in $pids; do
    if [ "$pid" = "$named" ] && kill -0 "$pid" 2>/dev/null; then
      verdict="pid file names the survivor"
    fi
  done
  if [ "$survivors" -eq 1 ] && [ "$verdict" = "pid file names the survivor" ]; then
    good=$((good + 1))
  fi
  echo "run $run: $survivors of $starts monitors running after ${waited} s; $verdict"

  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  pids=
  run=$((run + 1))
done

echo "$good of $runs runs left exactly one monitor, named by the pid file"
[ "$good" -eq "$runs" ]
