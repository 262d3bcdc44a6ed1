#!/usr/bin/env bash
# Sets up what is missing, builds the program (not the tests or benchmarks), and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" audiary
exec "$here/build/src/app/audiary"
