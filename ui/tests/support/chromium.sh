#!/bin/bash
# Starts chromium for the page tests with every --disable-features list it is given joined into one: chromium
# honours only the last such switch, and the launcher passes its own list before ours.
set -euo pipefail
args=()
disabled=()
for arg in "$@"; do
  case $arg in
    --disable-features=*) disabled+=("${arg#--disable-features=}") ;;
    *) args+=("$arg") ;;
  esac
done
if ((${#disabled[@]})); then
  joined=$(IFS=,; echo "${disabled[*]}")
  args+=("--disable-features=$joined")
fi
exec "${PANEL_CHROMIUM:-/usr/bin/chromium}" "${args[@]}"
