#!/bin/sh
# Builds the optimised `halvora web` and its benchmark and runs it: status
# under load with a long log, 20 chats at once, the idle server. Arguments
# pick parts and the idle window, e.g. `bench/web.sh status` or
# `bench/web.sh idle 20`; none runs them all.
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target halvora_web_bench -- -j2
exec ./build/release/bench/halvora_web_bench "$@"
