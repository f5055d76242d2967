#!/bin/sh
# Builds the optimised backlog memory benchmark and runs it: the peak
# resident memory of one read of a 1 GiB integration backlog (and of a
# 200 MB line, and of a 1 GiB unterminated last line), each read in a child
# process. Needs about 1 GiB free in $TMPDIR. An argument sets the size in
# MiB (default 1024).
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target halvora_backlog_memory -- -j2
exec ./build/release/bench/halvora_backlog_memory "$@"
