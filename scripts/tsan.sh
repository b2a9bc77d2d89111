#!/usr/bin/env bash
# Builds the tests of every module whose code or tests start a thread with ThreadSanitizer and runs them (not
# part of CI):
#   scripts/tsan.sh [test binary names...]     e.g. scripts/tsan.sh test_sidecar
# The build goes to build-tsan (or $SORVIN_TSAN_BUILD_DIR); a report fails the run. The credential-store cases
# run a second time inside a private session bus with a throwaway keyring, as CTest runs them (they skip
# themselves in the plain run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${SORVIN_TSAN_BUILD_DIR:-build-tsan}
tests=("$@")
if [ ${#tests[@]} -eq 0 ]; then
  tests=(test_common test_logging test_childproc test_sidecar test_crashlog test_keychain test_awake test_hold_cache
         test_api test_state test_worker test_app test_lockbox test_roads test_road_kills test_shell_gtk test_tray
         test_panel test_portal test_update test_config test_shell test_kit_files test_browser)
fi
# The cases CTest runs inside tests/keychain/with_private_keyring.sh (the keychain, panel and portal
# extra.cmake files), per test program.
declare -A keyring_cases=(
  [test_keychain]='RealSecretService/*'
  [test_panel]='PairingRealSecretService.*'
  [test_portal]='RealSecretService.*'
)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Batched as scripts/test.sh builds (a folder of the program's files, 16 test files per compile; line tables
# only, no precompiled headers), so the build fits a machine of 2 cores; the jobs default to its cores.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVIN_TSAN=ON -DSORVIN_BUILD_BENCHMARKS=OFF \
  -DSORVIN_UNITY_SOURCES=ON -DSORVIN_UNITY_TESTS=ON -DSORVIN_UNITY_SOURCE_BATCH=0 -DSORVIN_UNITY_TEST_BATCH=16 \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 "${launcher[@]}"
cmake --build "$build" -j"${SORVIN_TSAN_JOBS:-$(nproc)}" --target "${tests[@]}"
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
# The program leaves with _exit while its loop threads still run (by design), which is no thread leak.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0 ${TSAN_OPTIONS:-}"
cd "$build/tests"
for t in "${tests[@]}"; do
  echo "== $t"
  # A module whose tests need a display runs them on its own private one, as CTest does.
  wrapper=()
  [ -x "$root/tests/${t#test_}/with-display.sh" ] && wrapper=("$root/tests/${t#test_}/with-display.sh")
  "${wrapper[@]}" "./$t" --gtest_brief=1
  if [ -n "${keyring_cases[$t]:-}" ]; then
    echo "== $t in a private keyring"
    rc=0
    "$root/tests/keychain/with_private_keyring.sh" "./$t" --gtest_brief=1 "--gtest_filter=${keyring_cases[$t]}" || rc=$?
    if [ "$rc" -eq 77 ]; then
      echo "(skipped: no private keyring on this machine)"
    elif [ "$rc" -ne 0 ]; then
      exit "$rc"
    fi
  fi
done
