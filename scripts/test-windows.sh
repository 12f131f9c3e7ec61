#!/usr/bin/env bash
# Cross-builds the Windows program (preset "windows") and runs its unit
# tests under wine64. The cross-built libraries are cached
# (scripts/cross-deps-windows.sh), so a warm run only builds the tree.
#   scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test  # the harness of the end-to-end suite
# The program is a windowed one and makes a hidden window at every start.
# Every wine program of the run shares one X display (Xvfb when there is
# none): the first program that makes a window starts wine's desktop with
# its own display, and while a desktop without one lasts, no program of the
# prefix gets a window.
if [[ -z "${DISPLAY:-}" ]]; then exec xvfb-run -a "$0" "$@"; fi
prefix=$(scripts/cross-deps-windows.sh)
export VESK_MINGW_PREFIX=$prefix
# The project's own wine prefix (created on first use, ~10 s), never the
# user's ~/.wine.
export WINEPREFIX=${WINEPREFIX:-/var/cache/lumivane-vesk/wine}
mkdir -p "$WINEPREFIX"

cmake --preset windows >/dev/null
cmake --build --preset windows

# One wine server for the whole run, kept 30 s after its last program (it
# leaves by itself): a test whose wine starts while the server of the
# previous one is going away fails at once, before any test code runs.
/usr/lib/wine/wineserver -p30 || true

# Each test in its own wine process, as ctest runs them on Linux (some
# share process-wide state). Linux-only cases: file names that are not
# UTF-8 (Windows names are UTF-16), symbolic links (a privilege on Windows,
# missing in wine), and a system error text (GCC 12's mingw runtime words
# Win32 errors with the C library's texts), and TLS session resumption with
# the card's certificate (wine's Schannel makes a full handshake for every
# connection of the same credentials: the server is offered no session).
linux_only='^(AuditLoop\.PackageRepliesAndRejectedNames|PackageNumber\.TakesTheDigitsAfterTheLastDash'
linux_only+='|ListJsonFiles\.KeepsRegularFilesWithTheExactExtension|MoveIntoFolder\.FailuresLeaveTheFileAndGiveTheirText'
linux_only+='|TlsClientTest\.ARepeatExchangeResumesTheSession)$'
# The tests with a client certificate's software key take turns: wine
# keeps every key imported from a PKCS#12 file in one container of the
# user, so two test processes at once take each other's key.
card_key='^(CardKeyStoreTest|TlsClientTest|CardHttpsWindowsStore)\.'
status=0
# A wine process that starts while wine is still setting up or leaving can
# fail before the test's code runs (seen as a failure in 0.01 s that passes
# alone): what failed runs once more, alone, and fails the run only when it
# fails again.
rerun_alone() {
  echo "test-windows: running the failed tests again, one at a time" >&2
  ctest --test-dir build/windows -j 1 --rerun-failed --no-tests=error --output-on-failure
}
echo "test-windows: unit tests under wine64"
if ! { ctest --preset windows -E "$linux_only|$card_key" || rerun_alone; } ||
   ! { ctest --preset windows -j 1 -R "$card_key" -E "$linux_only" || rerun_alone; }; then
  echo "test-windows: FAILED: unit tests under wine" >&2
  status=1
fi

# The end-to-end suites that need no card service, against the .exe. The
# others need pcscd, SoftHSM or the Linux desktop: wine's winscard.dll has
# no bridge to pcscd, so card modes stay Linux-only. Trust is tested on
# Linux only too: wine's Schannel accepts any server chain when it checks
# by itself (the system-store mode; the embedded roots are checked by
# libcurl and do refuse a foreign chain). Of the start and stop cases, the
# ones that read the program's paths back expect Linux's "/" where Windows
# writes "\" (the start-up line, the config reports), the missing config
# looks for the XDG autostart file (the Run value under wine), the settings
# texts are Linux wording, and neither stop signal reaches a windowed
# program (wine makes SIGINT a console's Ctrl+C, and the program has no
# console): it stops at the session's end, which test_windows_program.py
# sends its window.
start_and_stop=tests/e2e/test_start_and_stop.py
linux_only_e2e=(
  --deselect "$start_and_stop::test_start_up_line_names_version_folders_mode_and_settings_page"
  --deselect "$start_and_stop::test_a_stop_signal_lets_the_request_in_progress_finish"
  --deselect "$start_and_stop::test_a_config_that_does_not_read_is_reported_and_left_alone"
  --deselect "$start_and_stop::test_a_misspelt_key_is_named"
  --deselect "$start_and_stop::test_a_missing_config_is_no_fault_and_its_defaults_apply_autostart"
  --deselect "$start_and_stop::test_settings_texts_name_linux_places_and_no_marks"
)
echo "test-windows: end-to-end suite against lumivane-vesk.exe under wine64"
if ! VESK_BINARY="$PWD/scripts/wine-vesk.sh" VESK_PROGRAM_NAME=lumivane-vesk.exe \
    VESK_WINE_RUN="$PWD/scripts/wine-run.sh" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "${linux_only_e2e[@]}" \
    tests/e2e/test_local_service.py tests/e2e/test_settings.py "$start_and_stop" \
    tests/e2e/test_windows_program.py; then
  echo "test-windows: FAILED: end-to-end suite under wine" >&2
  status=1
fi
# The web view window, on a wine desktop of its own, with the project's
# WebView2 test runtime (tests/windows/) registered at the runtime's key
# of the prefix while it runs: no real runtime runs under this wine.
echo "test-windows: the web view window under wine64 with the test runtime"
if ! VESK_WINE_RUN="$PWD/scripts/wine-run.sh" VESK_PROGRAM_NAME=lumivane-vesk.exe \
    VESK_WINDOWS_TEST_PROGRAMS="$PWD/build/windows/tests/windows" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_windows_webview.py; then
  echo "test-windows: FAILED: web view window under wine" >&2
  status=1
fi
exit "$status"
