#!/usr/bin/env bash
# orvane-serve, the local document service: the protocol, security and load
# suites over loopback (a Beast client against the service on the simulated
# reader), the message handling's fuzz seeds, the page in headless chromium,
# then the delivery benchmark (figures reported, never asserted).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-serve"
. "$root/scripts/jobs.sh"
. "$root/scripts/lib.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BROWSER_TESTS=ON \
  -DORVANE_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target orvane-serve orvane_serve_tests devtools_eval \
  fuzz_serve_message orvane_serve_bench
orvane_ctest --test-dir "$build" --output-on-failure -j"$jobs" -L serve || true
orvane_ctest --test-dir "$build" --output-on-failure -R '^fuzz_serve_message_seeds$' || true
echo "== delivery benchmark"
"$build/bench/orvane_serve_bench" --documents 1000
orvane_summary serve
