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
# The stand-in backend on the build's default backend address, keeping its account under .run/ so a second run
# finds the pairing; stopped when the worker ends.
./build/tools/fake-backend/fake-backend --state "$PWD/.run/fake-backend.json" 54321 &
fake_backend_pid=$!
trap 'kill "$fake_backend_pid" 2>/dev/null || true' EXIT
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
# The demo's engine parks two of the picks with a question, for the needs-you tab.
export STANDIN_ENGINE_SCENARIO="$PWD/tools/stand-in-engine/demo-scenario.json"
./build/sorvin-worker "$@"
