#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one.
#   scripts/fuzz.sh --smoke      every target for a short while (CI)
#   scripts/fuzz.sh TARGET [ARGS] one target, libFuzzer arguments passed on
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" --fuzz
bin="$root/build-fuzz/fuzz"
if [[ "${1:-}" == "--smoke" ]]; then
  seconds=${FUZZ_SECONDS:-20}
  shopt -s nullglob
  for target in "$bin"/fuzz_*; do
    [[ -x "$target" ]] || continue
    name=$(basename "$target")
    corpus="$root/fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    [[ -d "$corpus" ]] && cp -r "$corpus/." "$work/"
    echo "fuzz: $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1 \
      || { tail -50 "$work.log"; exit 1; }
    rm -rf "$work" "$work.log"
  done
  exit 0
fi
target=$1; shift
exec "$bin/fuzz_$target" "$@"
