# Sourced by the stage scripts: how many jobs a build or test run uses. All
# the processors, or at most ORVANE_JOBS of them.
jobs=$(nproc 2>/dev/null || echo 2)
if [ -n "${ORVANE_JOBS:-}" ] && [ "$ORVANE_JOBS" -gt 0 ] 2>/dev/null && [ "$ORVANE_JOBS" -lt "$jobs" ]; then
  jobs=$ORVANE_JOBS
fi
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
