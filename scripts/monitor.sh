#!/usr/bin/env bash
# Sets up, builds the program alone (not the tests) in the normal
# configuration and runs `halvora monitor` with the project's own tools
# (qmd, installed by the setup into tools/) found first on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target halvora
PATH="$PWD/tools/bin:$PATH" exec build/default/halvora monitor "$@"
