#!/usr/bin/env bash
# Installs every system package and front-end module the build and the tests need.
# Safe to run again: apt-get skips what is installed, npm ci restores the locked tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake ninja-build pkg-config g++ libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libicu-dev libtbb-dev libavformat-dev libavcodec-dev libavutil-dev libtag1-dev
  libcurl4-openssl-dev libmicrohttpd-dev libbrotli-dev brotli libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  fonts-wqy-microhei chromium ffmpeg ca-certificates imagemagick x11-utils nodejs npm
  libchromaprint-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node and npm may come from outside Debian on a developer machine; only install them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done
if [ ${#filtered[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${filtered[@]}"
fi

if [ -f "$here/v1/package-lock.json" ]; then
  (cd "$here/v1" && npm ci --no-audit --no-fund --loglevel=error)
fi
