#!/usr/bin/env bash
# Builds orvane-read and runs it against the simulated reader, which scans a
# few sample documents; Ctrl-C stops it. Arguments go to orvane-read, e.g.
#   scripts/run-simulated.sh --count 3 --json
# Installs what the build needs (cmake, g++, make, the Boost headers) with
# apt-get when it is missing.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
orvane_run_simulated orvane-read "$@"
