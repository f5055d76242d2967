#!/usr/bin/env bash
# Sets up, builds the normal configuration and runs `halvora monitor`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/halvora monitor "$@"
