#!/usr/bin/env bash
# Configures and builds: everything (the program, tests, test host and benchmarks), or only the targets
# named as arguments and what they need (scripts/run.sh builds just the program).
#   build.sh [--dir FOLDER] [-DNAME=VALUE ...] [TARGET ...]
# FOLDER (default build) is under the source tree; -D options apply when it is first configured.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=build
options=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    -D*) options+=("$1"); shift ;;
    *) targets+=(--target "$1"); shift ;;
  esac
done
# ccache, when present, shares object files between rebuilds and checkouts. A checkout elsewhere hits
# only when paths are hashed relative to the tree and the debug information does not name the tree.
if command -v ccache >/dev/null 2>&1; then
  launcher="env;CCACHE_BASEDIR=$here;ccache"
  options+=("-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
            "-DCMAKE_C_FLAGS=-fdebug-prefix-map=$here=." "-DCMAKE_CXX_FLAGS=-fdebug-prefix-map=$here=.")
fi
# Once configured, the build re-runs CMake by itself whenever a CMake file or a globbed folder changes.
if [ ! -f "$here/$dir/build.ninja" ]; then
  cmake -S "$here" -B "$here/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
fi
cmake --build "$here/$dir" -j "$(nproc)" "${targets[@]}"
