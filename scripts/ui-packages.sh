#!/usr/bin/env bash
# Installs the panel page's npm packages exactly as ui/package-lock.json pins them (npm ci), only when the lock
# file or ui/package.json changed since the last install: a stamp in ui/node_modules records what was installed
# (npm ci starts by removing node_modules, stamp and all, so a failed install leaves none).
#   scripts/ui-packages.sh [UI_DIR]
set -euo pipefail
ui=${1:-"$(dirname "$0")/../ui"}
stamp=$ui/node_modules/.sorvin-installed-lock
lock_sum=$(cat "$ui/package.json" "$ui/package-lock.json" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" = "$lock_sum" ] && [ -e "$ui/node_modules/.package-lock.json" ]; then
  exit 0
fi
(cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
echo "$lock_sum" > "$stamp"
