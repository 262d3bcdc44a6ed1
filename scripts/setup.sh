#!/usr/bin/env bash
# Installs every system package and front-end module the build and the tests need.
# Safe to run again, and quick then: apt-get runs only for a missing package, npm ci only when the
# lock file changed since the last install.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake ninja-build pkg-config g++ libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libicu-dev libtbb-dev libavformat-dev libavcodec-dev libavutil-dev libtag1-dev
  libcurl4-openssl-dev libmicrohttpd-dev libbrotli-dev brotli libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  fonts-wqy-microhei chromium ffmpeg ca-certificates imagemagick x11-utils nodejs npm
  libchromaprint-tools libx11-dev
)

# Node and npm may come from outside Debian on a developer machine; only install them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${packages[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || kept+=("$p"); done
  packages=("${kept[@]}")
fi
bash "$here/scripts/apt_install.sh" "${packages[@]}"

# npm ci replaces the whole module tree (about ten seconds), so it runs only when the tree installed
# last is not the one package.json and the lock file describe now. The stamp lives inside
# node_modules: npm ci removes it first, and a deleted or half-written tree has none.
if [ -f "$here/v1/package-lock.json" ]; then
  stamp="$here/v1/node_modules/.audiary-installed"
  want=$(cat "$here/v1/package.json" "$here/v1/package-lock.json" | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
    (cd "$here/v1" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
fi
