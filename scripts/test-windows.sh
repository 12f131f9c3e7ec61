#!/usr/bin/env bash
# Cross-builds the Windows program (preset "windows") and runs its unit
# tests under wine64. The cross-built libraries are cached
# (scripts/cross-deps-windows.sh), so a warm run only builds the tree.
#   scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=$(scripts/cross-deps-windows.sh)
export VESK_MINGW_PREFIX=$prefix
# The project's own wine prefix (created on first use, ~10 s), never the
# user's ~/.wine.
export WINEPREFIX=${WINEPREFIX:-/var/cache/lumivane-vesk/wine}

cmake --preset windows >/dev/null
cmake --build --preset windows

# One wine process per test program: starting wine per test case would
# cost more than the tests.
status=0
while IFS= read -r exe; do
  echo "test-windows: ${exe#build/windows/} under wine64"
  if ! scripts/wine-run.sh "$exe" --gtest_brief=1; then
    echo "test-windows: FAILED: ${exe#build/windows/}" >&2
    status=1
  fi
done < <(find build/windows -name '*_tests.exe' | sort)
exit "$status"
