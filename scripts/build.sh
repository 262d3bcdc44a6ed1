#!/usr/bin/env bash
# Configures and builds everything into build/ (the program, tests, test host and benchmarks).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
launcher=()
# ccache, when present, shares object files between rebuilds and checkouts.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$here/build" -j "$(nproc)"
