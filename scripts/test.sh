#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: headless ones, window tests under Xvfb, D-Bus
# tests on a private session bus, the page's unit tests and the end-to-end tests in Chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
mkdir -p "$here/build/test-artifacts"
cd "$here/build"
# One CTest run, so one summary closes the output.
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --output-on-failure --timeout 600 -j "$(nproc)"
