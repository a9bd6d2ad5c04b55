#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh            the library, crv, tests and benchmarks in build/
#   scripts/build.sh --demo     only the library and crv, in build/
#   scripts/build.sh --sanitize AddressSanitizer + UBSan build in build-san/
#   scripts/build.sh --fuzz     clang libFuzzer build in build-fuzz/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

dir=build
deps=()
args=(-DCRV_TESTS=ON -DCRV_BENCH=ON)
targets=()
case "${1:-}" in
  --demo) deps=(--library); args=(-DCRV_TESTS=OFF -DCRV_BENCH=OFF); targets=(--target crv) ;;
  --sanitize) dir=build-san; args=(-DCRV_SANITIZE=ON -DCRV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  --fuzz) dir=build-fuzz; args=(-DCRV_FUZZ=ON -DCRV_TESTS=OFF -DCRV_BENCH=OFF
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  "") ;;
  *) echo "usage: $0 [--demo|--sanitize|--fuzz]" >&2; exit 2 ;;
esac
"$root/scripts/deps.sh" "${deps[@]}"
jobs=$(nproc)
cmake -S "$root" -B "$root/$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$root/$dir" -j "$jobs" "${targets[@]}"
