#!/usr/bin/env bash
# Builds orvane-read and runs it against the simulated reader, which scans a
# few sample documents; Ctrl-C stops it. Arguments go to orvane-read, e.g.
#   scripts/run-simulated.sh --count 3 --json
# Needs only cmake, a C++17 compiler and make (or ninja).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-run"
jobs=$(nproc 2>/dev/null || echo 2)

need() { command -v "$1" >/dev/null 2>&1 || { echo "run-simulated: $1 is missing ($2)" >&2; exit 1; }; }
need cmake "apt-get install cmake"
need c++ "apt-get install g++"
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && ! command -v make >/dev/null 2>&1; then
  need ninja "apt-get install make"
  generator=(-G Ninja)
fi

echo "building orvane-read in $build ..." >&2
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvane-read -j"$jobs" >/dev/null
exec "$build/tools/orvane-read/orvane-read" --simulate "$@"
