#!/usr/bin/env bash
# Builds orvane-serve and starts it on the simulated reader, which scans a
# few sample documents while a page is connected; open http://127.0.0.1:24780/
# to see them, Ctrl-C stops it. Arguments go to orvane-serve, e.g.
#   scripts/run-serve.sh --answer-timeout 10000
# Installs what the build needs (cmake, g++, make, the Boost headers) with
# apt-get when it is missing, as scripts/run-simulated.sh does.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
orvane_run_simulated orvane-serve "$@"
