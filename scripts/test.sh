#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and runs every test:
# unit tests (optimised, warnings as errors), the same under ASan+UBSan and
# under ThreadSanitizer, short libFuzzer runs of the readers (scripts/fuzz.sh),
# the Debian package (installed, checked and removed again), then the
# end-to-end suite against the built binary and its concurrent part against
# the ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake --workflow --preset ci
cmake --workflow --preset asan
cmake --workflow --preset tsan
scripts/fuzz.sh
scripts/test-package.sh build/ci
if [[ -d tests/e2e ]] && compgen -G "tests/e2e/test_*.py" >/dev/null; then
  VESK_BINARY="$PWD/build/ci/vesk-app/lumivane-vesk" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
  # The same program under ThreadSanitizer, with every thread busy at once:
  # any report ends it (halt_on_error) and fails the run.
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/tools/tsan.supp" \
    VESK_BINARY="$PWD/build/tsan/vesk-app/lumivane-vesk" VESK_BUILD_DIR="$PWD/build/tsan" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_service_load.py
fi
# Last, once the Linux tests above have passed: the Windows cross-build and
# its unit tests under wine (libraries cached between runs).
echo "test.sh: Linux tests passed; cross-building for Windows (scripts/test-windows.sh)" >&2
if ! scripts/test-windows.sh; then
  echo "test.sh: the Windows cross-build or its tests under wine failed (the Linux tests passed);" \
    "rerun scripts/test-windows.sh to see why" >&2
  exit 1
fi
