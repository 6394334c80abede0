#!/usr/bin/env bash
# orvane-serve, the local document service: the protocol, security and load
# suites over loopback (a Beast client against the service on the simulated
# reader), the message handling's fuzz seeds, the page in headless chromium,
# the metrics under a real Prometheus, the systemd protocol, then the
# delivery benchmark (figures reported, never asserted). The build is the
# serve preset's. (The unit's security rating is the package stage's.)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build="$root/build-serve"
cd "$root"
cmake --preset serve >/dev/null
cmake --build --preset serve -j"$jobs"
orvane_ctest --preset serve -j"$jobs" -L serve || true
orvane_ctest --preset serve -R '^fuzz_serve_message_seeds$' || true
echo "== delivery benchmark"
"$build/bench/orvane_serve_bench" --documents 1000
orvane_summary serve
