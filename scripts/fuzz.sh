#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with Debian's clang and runs each
# for a short, bounded time, all at once, on a copy of its seed corpus (the
# tree is never written). Fails when a target finds a crash, a leak, an
# undefined behaviour, a broken invariant or an input that runs too long;
# the input that did it is kept under build/fuzz/findings/.
#   scripts/fuzz.sh                        every target, 20 s each
#   VESK_FUZZ_SECONDS=300 scripts/fuzz.sh  longer runs
#   scripts/fuzz.sh fuzz_json_read         one target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${VESK_FUZZ_SECONDS:-20}"
targets=(fuzz_json_read fuzz_json_record fuzz_invoice_request fuzz_receipt_text fuzz_http_request)
if (($# > 0)); then targets=("$@"); fi

build=build/fuzz
mkdir -p "$build"
if ! { cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 &&
       cmake --build "$build" -- "${targets[@]}"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "fuzz: the targets do not build" >&2
  exit 1
fi

# Readable stack traces when a symbolizer is at hand (llvm-16 is not needed
# otherwise).
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/lib/llvm-*/bin/llvm-symbolizer; do
    if [[ -x "$s" ]]; then export ASAN_SYMBOLIZER_PATH="$s"; break; fi
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dict_of() {
  case "$1" in
    fuzz_http_request) echo fuzz/http.dict ;;
    *) echo fuzz/json.dict ;;
  esac
}

declare -A pids
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/found"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  (cd "$work/$t" && exec "$OLDPWD/$build/$t" \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -dict="$OLDPWD/$(dict_of "$t")" -artifact_prefix=found/ -print_final_stats=1 \
      corpus >log 2>&1) &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
    cov=$(grep -o 'cov: [0-9]*' "$work/$t/log" | tail -1)
    echo "fuzz: $t: ok, ${runs:-?} runs in ${seconds} s, $cov"
  else
    failed=1
    echo "fuzz: $t: FAILED" >&2
    grep -v '^#\|^INFO:' "$work/$t/log" | tail -40 >&2
    mkdir -p "$build/findings/$t"
    cp "$work/$t"/found/* "$build/findings/$t/" 2>/dev/null || true
    echo "fuzz: $t: the input is kept in $build/findings/$t/ (run $build/$t on it to see it again)" >&2
  fi
done
exit "$failed"
