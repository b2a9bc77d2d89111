#!/usr/bin/env bash
# Sets up a fresh machine, builds the worker and runs it against the local stand-in backend and engine,
# with its own data directory under .run/ (it never touches your real settings).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
mkdir -p .run/data
export XDG_DATA_HOME="$PWD/.run/data"
exec ./build/sorvin-worker "$@"
