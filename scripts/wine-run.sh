#!/usr/bin/env bash
# Runs a Windows program under wine64 in the project's own wine prefix
# ($WINEPREFIX, default /var/cache/lumivane-vesk/wine), quietly.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-/var/cache/lumivane-vesk/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
exec /usr/lib/wine/wine64 "$@"
