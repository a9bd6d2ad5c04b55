#!/usr/bin/env bash
# Builds the library and the crv host, then runs crv.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
exec "$root/build/tools/crv/crv" "${@:-components}"
