#!/usr/bin/env bash
# Builds orvane-serve and starts it on the simulated reader, which scans a
# few sample documents while a page is connected; open http://127.0.0.1:24780/
# to see them, Ctrl-C stops it. Arguments go to orvane-serve, e.g.
#   scripts/run-serve.sh --answer-timeout 10000
# Installs what the build needs (cmake, g++, make, the Boost headers) with
# apt-get when it is missing, as scripts/run-simulated.sh does.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build="$root/build-run"

"$root/scripts/install-deps.sh" run

echo "building orvane-serve in $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvane-serve -j"$jobs" >/dev/null
exec "$build/tools/orvane-serve/orvane-serve" --simulate "$@"
