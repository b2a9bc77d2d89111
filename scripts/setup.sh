#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (listed in scripts/packages.txt), Node and npm when
# the machine has none, and the panel page's npm packages.
#   scripts/setup.sh              what the worker's build needs (the run command)
#   scripts/setup.sh --for-tests  also checks that there is a Node for the panel page's tests (scripts/test.sh, CI)
set -euo pipefail
cd "$(dirname "$0")/.."
for_tests=false
[ "${1:-}" = "--for-tests" ] && for_tests=true

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
apt_updated=false
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  if [ "$apt_updated" = false ]; then
    "${sudo_cmd[@]}" apt-get update
    apt_updated=true
  fi
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$@"
}

mapfile -t pkgs < <(grep -v -E '^\s*(#|$)' scripts/packages.txt)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
fi

# Node and npm build the panel page. Debian's own (Node 18) only when the machine has no `node` at all: a Node
# the machine already has (a newer one, say) is never replaced.
if ! command -v node >/dev/null; then
  apt_install nodejs npm
elif ! command -v npm >/dev/null; then
  echo "setup: this machine has Node ($(command -v node)) but no npm; install the npm that belongs to that" \
       "Node (Debian's npm package would bring Debian's own Node beside it), then run this again." >&2
  exit 1
fi
node_version=$(node --version)
node_major=${node_version#v}
node_major=${node_major%%.*}
if [ "$node_major" -lt 18 ]; then
  echo "setup: the panel page's build needs Node 18 or later; this machine has $node_version." \
       "Install a newer Node (Debian 12's nodejs package is 18) and run this again." >&2
  exit 1
fi

# The panel page's packages, exactly as ui/package-lock.json pins them; again only when the lock file changed.
bash scripts/ui-packages.sh

# The page's tests run on the Node the lock file pins (the node-linux-<arch> package npm ci installs beside
# the page's packages), whatever Node the machine has: Debian 12's Node 18 builds the page, but the browser
# test's playwright-core needs Node 20 or later. Only where no such package exists for the processor does the
# machine's own Node have to do.
pinned_node=$(ls ui/node_modules/node-linux-*/bin/node 2>/dev/null | head -n 1)
if [ "$for_tests" = true ] && [ -z "$pinned_node" ] && [ "$node_major" -lt 20 ]; then
  echo "setup: the panel page's tests need Node 20 or later; ui/package-lock.json pins one for x86-64 and" \
       "arm64 Linux only, and this machine's is $node_version. Install Node 20 or later and run this again." >&2
  exit 1
fi
