#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (listed in scripts/packages.txt) and the panel
# page's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t pkgs < <(grep -v -E '^\s*(#|$)' scripts/packages.txt)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The panel page's packages, exactly as ui/package-lock.json pins them (Node 20 and npm come with the machine).
(cd ui && npm ci --no-audit --no-fund --loglevel=error)
