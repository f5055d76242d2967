#!/usr/bin/env bash
# Sets up, builds with address and undefined-behaviour sanitizers (warnings
# are errors) and runs the whole test suite. ctest's summary is the last
# thing printed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset debug-asan >/dev/null
cmake --build --preset debug-asan
exec ctest --preset debug-asan
