#!/usr/bin/env bash
# Starts the Windows program under wine64 as if it were the Linux binary,
# for the end-to-end suite: VESK_BINARY=scripts/wine-vesk.sh. Wine maps the
# Unix working folder to drive Z:, so absolute Linux paths in the
# environment (LUMIVANE_VESK_DIR) name the same files as root-relative
# Windows paths there, and a restarted instance inherits them unchanged.
#   VESK_WINDOWS_EXE  the .exe (default build/windows/vesk-app/lumivane-vesk.exe)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${VESK_WINDOWS_EXE:-$root/build/windows/vesk-app/lumivane-vesk.exe}
exec "$root/scripts/wine-run.sh" "$exe" "$@"
