#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and runs every test:
# unit tests (optimised, warnings as errors), the same under ASan+UBSan,
# then the end-to-end suite against the built binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake --workflow --preset ci
cmake --workflow --preset asan
if [[ -d tests/e2e ]] && compgen -G "tests/e2e/test_*.py" >/dev/null; then
  VESK_BINARY="$PWD/build/ci/vesk-app/lumivane-vesk" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
fi
# Last, once the Linux tests above have passed: the Windows cross-build and
# its unit tests under wine (libraries cached between runs).
echo "test.sh: Linux tests passed; cross-building for Windows (scripts/test-windows.sh)" >&2
if ! scripts/test-windows.sh; then
  echo "test.sh: the Windows cross-build or its tests under wine failed (the Linux tests passed);" \
    "rerun scripts/test-windows.sh to see why" >&2
  exit 1
fi
