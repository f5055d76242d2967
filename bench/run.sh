#!/bin/sh
# Builds the optimised benchmarks and runs them; extra arguments go to the
# benchmark program (e.g. --benchmark_filter=rebuild).
set -eu
cd "$(dirname "$0")/.."
cmake --preset release
cmake --build --preset release --target halvora_bench -- -j2
exec ./build/release/bench/halvora_bench "$@"
