#!/usr/bin/env bash
# Sets up a fresh machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --for-tests
build=${SORVIN_TEST_BUILD_DIR:-build-asan}
# A clean build's cost on a small machine: the program's and each test program's files compiled together in
# batches, line tables only (-g1: the sanitizers' stack traces keep their files and lines; a debugger gets no
# local variables), and no benchmarks (no test runs them; they are built and run as the README says).
# Each compile of this build pays a fixed cost (the templates the JSON, formatting and test headers instantiate
# in every unit, whether it uses them or not), so the batches are large: a whole folder of the program's files,
# 16 test files. The precompiled headers are off: loading them costs a batch about what parsing the headers
# does, so building them only adds time.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVIN_SANITIZE=ON -DSORVIN_WERROR=ON \
  -DSORVIN_UNITY_SOURCES=ON -DSORVIN_UNITY_TESTS=ON -DSORVIN_BUILD_BENCHMARKS=OFF \
  -DSORVIN_UNITY_SOURCE_BATCH=0 -DSORVIN_UNITY_TEST_BATCH=16 -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
cmake --build "$build" -j"$(nproc)"
# libcurl sends even loopback requests through a configured proxy; the tests only ever talk to loopback.
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Every test has a timeout (120 s from its program's settings, 300 s for the rest); the slowest ten are listed
# at the end, also when a test failed, and a failed test still fails the run.
status=0
suite_start=$(date +%s)
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 300 "$@" || status=$?
bash scripts/slowest-tests.sh "$build" 10 || true
# A process a test started and left running fails the run (and is ended).
bash scripts/check-strays.sh "$suite_start" || status=1
exit "$status"
