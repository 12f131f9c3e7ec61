#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the program and runs it.
# Headless by default; pass --desktop for the tray icon and window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target lumivane-vesk
if [[ "${1:-}" != "--desktop" ]]; then export LUMIVANE_VESK_HEADLESS=1; fi
exec build/release/vesk-app/lumivane-vesk
