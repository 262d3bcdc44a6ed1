#!/usr/bin/env bash
# Sets everything up, builds, and starts the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
exec "$here/build/src/app/audiary"
