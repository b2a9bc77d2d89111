#!/usr/bin/env bash
# Builds what the run command runs (the worker with its panel page, the stand-in backend and the stand-in
# engine), optimised and without the tests or benchmarks. scripts/run.sh builds it into build/ with warnings
# as plain warnings; CI builds the same configuration with warnings as errors.
#   scripts/build-run.sh BUILD_DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/build-run.sh BUILD_DIR [cmake options...]}
shift
# Line tables only (-g1): a stack trace taken with a debugger still names files and lines, and the first
# build on a small machine is a sixth cheaper than with full debug information. The program's files are
# compiled together in batches (SORVIN_UNITY_SOURCES), which makes a first build cheaper still.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVIN_BUILD_TESTS=OFF \
  -DSORVIN_BUILD_BENCHMARKS=OFF -DSORVIN_UNITY_SOURCES=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
cmake --build "$build" -j"$(nproc)" --target sorvin-worker fake-backend stand-in-engine-layout
