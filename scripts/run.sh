#!/usr/bin/env bash
# Sets up a fresh machine, builds the worker and runs it against the local stand-in backend and engine,
# with its own data directory under .run/ (it never touches your real settings).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# An optimised build of only the worker and the programs it starts (the stand-in backend and engine); the
# tests and benchmarks are built by scripts/test.sh. A warning stays a warning here: this compiler may be newer
# or older than the one CI checks with.
bash scripts/build-run.sh build -DSORVIN_WERROR=OFF
mkdir -p .run/data
export XDG_DATA_HOME="$PWD/.run/data"
# The stand-in backend on the build's default backend address; stopped when the worker ends.
./build/tools/fake-backend/fake-backend 54321 &
fake_backend_pid=$!
trap 'kill "$fake_backend_pid" 2>/dev/null || true' EXIT
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
./build/sorvin-worker "$@"
