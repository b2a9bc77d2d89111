#!/usr/bin/env bash
# The panel page's npm install runs on the first set-up and again only when ui/package-lock.json or
# ui/package.json changed, or when node_modules is gone; a failed install runs again next time. A stand-in npm
# records each call and plays npm ci (it empties node_modules, then fills it).
#   ui_packages_test.sh PATH/TO/scripts/ui-packages.sh
set -euo pipefail
script=${1:?usage: ui_packages_test.sh UI_PACKAGES_SCRIPT}
root=$(mktemp -d "${TMPDIR:-/tmp}/sorvin-test-XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$root/bin" "$root/ui"
cat > "$root/bin/npm" <<STANDIN
#!/bin/sh
echo "\$*" >> "$root/calls"
rm -rf node_modules
[ -e "$root/npm-fails" ] && exit 1
mkdir -p node_modules && echo '{}' > node_modules/.package-lock.json
STANDIN
chmod +x "$root/bin/npm"
echo '{"name":"page"}' > "$root/ui/package.json"
echo '{"lockfileVersion":3}' > "$root/ui/package-lock.json"

calls() { if [ -e "$root/calls" ]; then wc -l < "$root/calls"; else echo 0; fi; }
install() { PATH="$root/bin:$PATH" bash "$script" "$root/ui"; }
# step, what changes before it, whether npm ci runs
while IFS='|' read -r step change runs; do
  before=$(calls)
  eval "$change"
  status=0
  install || status=$?
  after=$(calls)
  if [ "$runs" = yes ]; then
    [ "$after" -eq $((before + 1)) ] || fail "$step: npm ci did not run"
  else
    [ "$after" -eq "$before" ] || fail "$step: npm ci ran again"
  fi
  if [ -e "$root/npm-fails" ]; then
    [ "$status" -ne 0 ] || fail "$step: a failed install passed"
  else
    [ "$status" -eq 0 ] || fail "$step: the install failed ($status)"
  fi
done <<'CASES'
first set-up|:|yes
nothing changed|:|no
the lock file changed|echo '{"lockfileVersion":3,"x":1}' > "$root/ui/package-lock.json"|yes
package.json changed|echo '{"name":"page","x":1}' > "$root/ui/package.json"|yes
nothing changed again|:|no
node_modules removed|rm -rf "$root/ui/node_modules"|yes
an install that fails|echo '{"lockfileVersion":3,"x":2}' > "$root/ui/package-lock.json"; touch "$root/npm-fails"|yes
the next set-up tries again|rm "$root/npm-fails"|yes
then stays|:|no
CASES
grep -qx 'ci --no-audit --no-fund --loglevel=error' "$root/calls" || fail "npm was not called as npm ci"
