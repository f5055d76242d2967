#!/bin/sh
# CPU time and resident memory of HalvoraRecorder while it records, against a
# private PulseAudio server with a null sink that plays a tone all along
# (the recorder's goal: under 2 % of one core). The microphone's ffmpeg is a
# child of the recorder and reported on its own line.
#
# Usage: bench/recorder_cpu.sh [seconds]   (default 30; release build)
set -eu
seconds=${1:-30}
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target HalvoraRecorder -- -j2 >/dev/null
recorder=$PWD/build/release/HalvoraRecorder/HalvoraRecorder

work=$(mktemp -d)
server_pid=''
player_pid=''
recorder_pid=''
cleanup() {
  for pid in $recorder_pid $player_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export HOME="$work" PULSE_RUNTIME_PATH="$work/runtime"
unset PULSE_SERVER
mkdir -p "$PULSE_RUNTIME_PATH"
pulseaudio --daemonize=no -n --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
  --load=module-native-protocol-unix --load="module-null-sink sink_name=halvora_bench" \
  >"$work/pulseaudio.log" 2>&1 &
server_pid=$!
tries=0
until pactl info >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { echo "PulseAudio did not start:"; cat "$work/pulseaudio.log"; exit 1; }
  sleep 0.1
done

sox -n -r 16000 -c 1 "$work/tone.wav" synth "$((seconds + 10))" sine 440 vol 0.3
paplay --latency-msec=50 "$work/tone.wav" &
player_pid=$!

"$recorder" "$work/session" 2>"$work/recorder.log" &
recorder_pid=$!
sleep 2  # start-up is not recording

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mic_pid=$(pgrep -P "$recorder_pid" | head -n 1 || true)
rec_start=$(cpu_ticks "$recorder_pid")
mic_start=0
[ -z "$mic_pid" ] || mic_start=$(cpu_ticks "$mic_pid")
sleep "$seconds"
rec_end=$(cpu_ticks "$recorder_pid")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$recorder_pid/status")
mic_end=0
[ -z "$mic_pid" ] || mic_end=$(cpu_ticks "$mic_pid")

awk -v t="$((rec_end - rec_start))" -v hz="$ticks" -v s="$seconds" -v rss="$rss" \
  'BEGIN { printf "HalvoraRecorder: %.2f s CPU in %d s = %.2f %% of one core, resident %d KiB\n", t / hz, s, 100 * t / hz / s, rss }'
if [ -n "$mic_pid" ]; then
  awk -v t="$((mic_end - mic_start))" -v hz="$ticks" -v s="$seconds" \
    'BEGIN { printf "ffmpeg (microphone): %.2f s CPU = %.2f %% of one core\n", t / hz, 100 * t / hz / s }'
fi
touch "$work/session/.stop"
wait "$recorder_pid" || true
recorder_pid=''
ls "$work/session" | tr '\n' ' '
echo
