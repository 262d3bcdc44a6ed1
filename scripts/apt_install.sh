#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet. One dpkg query answers for
# all of them, so a machine that has everything pays nothing; apt-get runs only when something is missing.
set -euo pipefail
[ $# -gt 0 ] || exit 0
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null | awk '$2 == "ii" {print $1}' || true)
missing=()
for p in "$@"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
