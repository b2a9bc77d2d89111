#!/usr/bin/env bash
# Sets up a fresh machine, builds the worker and runs it against the local stand-in backend and engine,
# with its own data directory under .run/ (it never touches your real settings): scripts/run-demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# An optimised build of only the worker and the programs it starts (the stand-in backend and engine); the
# tests and benchmarks are built by scripts/test.sh. A warning stays a warning here: this compiler may be newer
# or older than the one CI checks with.
bash scripts/build-run.sh build -DSORVIN_WERROR=OFF
exec bash scripts/run-demo.sh build "$@"
