#!/usr/bin/env bash
# Cross-builds the Windows program (preset "windows") and runs its unit
# tests under wine64. The cross-built libraries are cached
# (scripts/cross-deps-windows.sh), so a warm run only builds the tree.
#   scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test  # the harness of the end-to-end suite
prefix=$(scripts/cross-deps-windows.sh)
export VESK_MINGW_PREFIX=$prefix
# The project's own wine prefix (created on first use, ~10 s), never the
# user's ~/.wine.
export WINEPREFIX=${WINEPREFIX:-/var/cache/lumivane-vesk/wine}

cmake --preset windows >/dev/null
cmake --build --preset windows

# Each test in its own wine process, as ctest runs them on Linux (some
# share process-wide state). Linux-only cases: file names that are not
# UTF-8 (Windows names are UTF-16), symbolic links (a privilege on Windows,
# missing in wine), and a system error text (GCC 12's mingw runtime words
# Win32 errors with the C library's texts).
linux_only='^(AuditLoop\.PackageRepliesAndRejectedNames|PackageNumber\.TakesTheDigitsAfterTheLastDash'
linux_only+='|ListJsonFiles\.KeepsRegularFilesWithTheExactExtension|MoveIntoFolder\.FailuresLeaveTheFileAndGiveTheirText)$'
status=0
echo "test-windows: unit tests under wine64"
if ! ctest --preset windows -E "$linux_only"; then
  echo "test-windows: FAILED: unit tests under wine" >&2
  status=1
fi

# The end-to-end suites that need no card service, against the .exe. The
# others need pcscd, SoftHSM or the Linux desktop: wine's winscard.dll has
# no bridge to pcscd, so card modes stay Linux-only. Trust is tested on
# Linux only too: wine's Schannel accepts any server chain when it checks
# by itself (the system-store mode; the embedded roots are checked by
# libcurl and do refuse a foreign chain).
echo "test-windows: end-to-end suite against lumivane-vesk.exe under wine64"
if ! VESK_BINARY="$PWD/scripts/wine-vesk.sh" VESK_PROGRAM_NAME=lumivane-vesk.exe \
    VESK_WINE_RUN="$PWD/scripts/wine-run.sh" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_local_service.py tests/e2e/test_settings.py; then
  echo "test-windows: FAILED: end-to-end suite under wine" >&2
  status=1
fi
exit "$status"
