#!/bin/sh
# Builds the optimised reflection prompt benchmark and runs it: the prompt
# built over a 5,000-page wiki and a one-million-record observation log,
# with its time, size and peak memory. Needs about 300 MiB free in $TMPDIR.
# An argument sets the number of records.
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target halvora_reflection_prompt -- -j2
exec ./build/release/bench/halvora_reflection_prompt "$@"
