#!/usr/bin/env bash
# Builds and runs every test: unit tests, tests against real servers, end-to-end
# tests through the C interface.  scripts/test.sh --sanitize runs them under
# AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$@"
dir=build
[[ "${1:-}" == "--sanitize" ]] && dir=build-san
cd "$root/$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
